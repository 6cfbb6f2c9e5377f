// The one conversion of error values into the negative errno the FUSE host expects.
// Nothing else in the program picks an errno.
#pragma once

#include "common/error.h"

namespace veskfs {

// 0 for no error; the errno of a shared value (logged at error level) or of the system's
// EPERM, ENOTSUP, EISDIR, ENAMETOOLONG and ENOSPC, negated; -EIO for everything else (store,
// transport and parse errors, ErrPartSize). Safe from any thread.
int Error2Native(const Error& err);

}  // namespace veskfs
