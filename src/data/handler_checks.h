// EtagChecks: how the sequential handle writer checks its uploads against the store's ETags.
//
// The writer only knows when a check is due; what it compares (the store's checksum forms,
// the `etag` setting and its sampling of part checks) is filled in by whoever makes the
// handler manager. An empty member skips that check. `put` runs on the flushing thread and
// `part` on part upload tasks, so both must be safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veskfs {

struct EtagChecks {
  // After a single-request upload: an error when `remote` is not the ETag of `sent`.
  std::function<Error(std::string_view key, std::span<const char> sent, std::string_view remote)>
      put;
  // After a part upload that the store accepted: an error when this part is sampled for a
  // check and `remote` is not the part ETag list of `sent`.
  std::function<Error(std::string_view mputId, int64_t no, std::span<const char> sent,
                      const std::vector<std::string>& remote)>
      part;
};

}  // namespace veskfs
