/*
 * Converts between the inode's view of a file and the host's: one function fills a stat record
 * from the inode's atomics, the other turns a host mode into the stored mode word.
 */
#include "fs/utils_linux.h"

#include <algorithm>
#include <chrono>

#include "fs/fs_types.h"
#include "fs/inode.h"

namespace veskfs {

namespace {

timespec ToTimespec(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounds down rather than towards zero, so the nanoseconds stay non-negative before 1970: -0.5 s
  // becomes second -1 plus 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((ns - secs).count())};
}

}  // namespace

void FillStat(struct stat& st, const Inode& inode) {
  // Loaded once, so type, permissions and directory flag agree even if the mode changes meanwhile.
  const uint32_t mode = inode.mode.load();
  const bool dir = (mode & kModeDirFlag) != 0;
  st.st_ino = inode.inodeno;
  st.st_mode = ModeFileType(mode) | (mode & kModeBitsMask);
  st.st_uid = inode.uid.load();
  st.st_gid = inode.gid.load();
  st.st_atim = st.st_mtim = ToTimespec(inode.mtime.load());
  st.st_ctim = ToTimespec(inode.storeMtime.load());
  // A file removed while open has no name left.
  st.st_nlink = inode.unlinked() ? 0 : std::max<int64_t>(inode.ref.load(), dir ? 2 : 1);
  const uint64_t size = inode.size();
  st.st_size = static_cast<off_t>(size);
  if (!dir) st.st_blksize = kStatBlockUnit;
  // 65537 bytes round up to 2 units of 128 blocks, giving 256; an empty file gives 0.
  st.st_blocks =
      static_cast<blkcnt_t>((size + kStatBlockUnit - 1) / kStatBlockUnit * (kStatBlockUnit / 512));
  const uint32_t type = ModeFileType(mode);
  st.st_rdev = type == S_IFCHR || type == S_IFBLK ? static_cast<dev_t>(inode.rdev.load()) : 0;
}

uint32_t ModeWord(uint32_t hostMode, bool dir) {
  if (dir || S_ISDIR(hostMode)) return kModeDirFlag | (hostMode & kModeBitsMask);
  // The file type stays as it is given, so that the caller can refuse one it cannot store.
  const uint32_t fmt = hostMode & kModeFmtMask;
  // A regular file carries no type bits: 0100644 becomes 0644.
  return (fmt == S_IFREG ? 0 : fmt) | (hostMode & kModeBitsMask);
}

}  // namespace veskfs
