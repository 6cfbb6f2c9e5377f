// The inode's part in the write side of the data path: writes, flushes and the waits of the
// namespace go to the file system's WriteBack, which works on the inode's FileData.
#include "data/write_back.h"
#include "fs/inode.h"
#include "fs/veskfs.h"

namespace veskfs {

Error Inode::write(int64_t off, std::span<const char> data) {
  wroteLocally();
  return fs.writeBack().write(*this, off, data);
}

Error Inode::flush() { return fs.writeBack().flush(*this); }

void Inode::wait_for_write_finish() { fs.writeBack().wait_for_write_finish(*this); }

void Inode::waitUploadDone() { fs.writeBack().waitRegFile(*this); }

}  // namespace veskfs
