// HTTP dates in the fixed RFC 7231 form, "Mon, 02 Jan 2006 15:04:05 GMT", always UTC.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/object_info.h"

namespace veskfs {

// Whole seconds; the fraction of t is dropped.
std::string FormatHttpDate(TimePoint t);

// Exactly the fixed form: weekday and month names in their three-letter English form (the
// weekday is not checked against the date), two-digit day, four-digit year, "GMT".
Result<TimePoint> ParseHttpDate(std::string_view text);

}  // namespace veskfs
