// BodyFilterAl: an OsAl that forwards every call to another one and lets a function replace
// the body of each successful download (to cut, lengthen or pace it).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "unit/data/forwarding_al.h"

namespace veskfs::testing {

class BodyFilterAl final : public ForwardingAl {
 public:
  using Filter = std::function<std::unique_ptr<ReadCloser>(const GetBlobRequest& req,
                                                           std::unique_ptr<ReadCloser> body)>;
  BodyFilterAl(OsAl& inner, Filter filter) : ForwardingAl(inner), filter_(std::move(filter)) {}

  Result<GetBlobReply> getBlob(GetBlobRequest& req) override {
    Result<GetBlobReply> r = inner_.getBlob(req);
    if (r.ok()) r.value.body = filter_(req, std::move(r.value.body));
    return r;
  }

 private:
  Filter filter_;
};

}  // namespace veskfs::testing
