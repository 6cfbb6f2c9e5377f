// HTTP status texts and the store client's status error.
#pragma once

#include <string_view>

#include "common/error.h"

namespace veskfs::zorb {

// The standard reason phrase ("Not Found"); empty for codes without one.
std::string_view StatusText(int code);

// 200 to 226 inclusive.
inline bool IsSuccessStatus(int code) { return code >= 200 && code <= 226; }

// "Remote response code is <code> - <reason> not 2xx call DumpResponse(true) show details".
// Callers recognise a missing object by the prefix "Remote response code is 404".
Error StatusError(int code);

// The code of an error made by StatusError; 0 for any other error (a transport failure).
int StatusOf(const Error& err);

}  // namespace veskfs::zorb
