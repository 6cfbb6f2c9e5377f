// The one way the data path sends a part of a multipart upload: the write-back cache, staged
// copies and the sequential handle writers all go through SendPart.
//
// Safe from any thread; the bytes belong to the caller for the length of the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veskfs {

class OsAl;
struct MPutStat;

// The check of a part the store took: an error when it is due and `remote` is not the ETag
// list of `sent`. Empty: no check.
using PartCheck =
    std::function<Error(std::string_view mputId, int64_t no, std::span<const char> sent,
                        const std::vector<std::string>& remote)>;

// Sends part `no` (counted from 0) of `stat`'s upload. The store's error is returned (and
// logged) as it is; a short part not marked last, which the storage layer refuses unsent,
// gives ErrPartSize; then `check` judges the store's ETags. `name` is for messages.
Error SendPart(OsAl& osal, const std::shared_ptr<MPutStat>& stat, int64_t no,
               std::span<const char> bytes, size_t capacity, bool isLast, const std::string& name,
               const PartCheck& check);

}  // namespace veskfs
