#include "fs/utils_linux.h"

#include <algorithm>
#include <chrono>

#include "fs/fs_types.h"
#include "fs/inode.h"

namespace veskfs {

void FillStat(struct stat& st, const Inode& inode) {
  const uint32_t mode = inode.mode.load();
  const bool dir = (mode & kModeDirFlag) != 0;
  st.st_ino = inode.inodeno;
  if (inode.inodeno == kRootInodeID) {
    st.st_mode = (mode & kModePermMask) | (dir ? S_IFDIR : S_IFREG);
  } else {
    st.st_mode = dir ? kStatDirMode : kStatFileMode;
  }
  st.st_uid = inode.uid.load();
  st.st_gid = inode.gid.load();
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(inode.mtime.load().time_since_epoch())
          .count();
  st.st_atim = st.st_mtim = st.st_ctim = timespec{secs, 0};
  st.st_nlink = std::max<int64_t>(inode.ref.load(), dir ? 2 : 1);
  const uint64_t size = inode.size();
  st.st_size = static_cast<off_t>(size);
  if (!dir) st.st_blksize = kStatBlockUnit;
  st.st_blocks =
      static_cast<blkcnt_t>((size + kStatBlockUnit - 1) / kStatBlockUnit * (kStatBlockUnit / 512));
  st.st_rdev = 0;
}

uint32_t ModeWord(uint32_t hostMode, bool dir) {
  uint32_t word = hostMode & kModePermMask;
  if (dir || S_ISDIR(hostMode)) word |= kModeDirFlag;
  return word;
}

}  // namespace veskfs
