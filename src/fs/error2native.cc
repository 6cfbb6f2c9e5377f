#include "fs/error2native.h"

#include <cerrno>

#include "common/logger.h"

namespace veskfs {

namespace {

struct Native {
  const Error* err;
  int num;
};

// Shared values, matched by identity. ENOATTR is Linux's ENODATA.
const Native kShared[] = {
    {&ErrEEXIST, -EEXIST},   {&ErrEINVAL, -EINVAL}, {&ErrEIO, -EIO},
    {&ErrENOATTR, -ENODATA}, {&ErrENOENT, -ENOENT}, {&ErrENOSYS, -ENOSYS},
    {&ErrENOTDIR, -ENOTDIR}, {&ErrEISDIR, -EISDIR}, {&ErrENOTEMPTY, -ENOTEMPTY},
};

}  // namespace

int Error2Native(const Error& err) {
  if (err.ok()) return 0;
  for (const Native& n : kShared) {
    if (err == *n.err) {
      // A missing name or an existing one is what lookups and exclusive creates expect.
      if (n.num == -ENOENT || n.num == -EEXIST) {
        LOG_DEBUG("Error2Native {} ", err.message());
      } else {
        LOG_INFO("Error2Native {} ", err.message());
      }
      return n.num;
    }
  }
  // Only SysError makes values with an errno, one object per number, so the number
  // identifies the system's value.
  switch (err.sys_errno()) {
    case EPERM:
      return -EPERM;
    case ENOTSUP:
      return -ENOTSUP;
    case EISDIR:
      return -EISDIR;
    case ENAMETOOLONG:
      return -ENAMETOOLONG;
    case ENOSPC:  // a staged copy found its disk full
      return -ENOSPC;
    case ESTALE:
      return -ESTALE;
    default:
      return -EIO;
  }
}

}  // namespace veskfs
