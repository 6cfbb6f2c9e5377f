// Reading an object's description from the headers of its HEAD reply.
#pragma once

#include <string>

#include "common/error.h"
#include "storage/osal.h"
#include "zorb/header.h"

namespace veskfs {

// The reply for key: size, modification time, group, owner, mode, user metadata (full
// canonical header names to their first values), storage class, creation time. Values of
// the owner, group, mode and creation time that do not parse are logged and left out (the
// creation time then takes the modification time); a "Last-Modified" that does not parse
// fails the call. isDir: the key ends in "/" or the mode has the directory flag.
Result<HeadFileReply> head_reply(const std::string& key, const zorb::Header& headers);

}  // namespace veskfs
