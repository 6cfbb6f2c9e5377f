// The inode's write and flush: the seam where the write-back cache of the data path plugs in.
//
// WRITE PATH SEAM: until the write-back cache is wired here, a write is refused with ENOTSUP
// (the host reports "Operation not supported") and a flush has nothing to upload.
#include <cerrno>

#include "common/logger.h"
#include "fs/inode.h"

namespace veskfs {

Error Inode::write(int64_t off, std::span<const char> data) {
  LOG_ERROR("ino:{} write {}~{}: the write path is not wired yet", inodeno, off, data.size());
  return SysError(ENOTSUP);
}

Error Inode::flush() { return {}; }

}  // namespace veskfs
