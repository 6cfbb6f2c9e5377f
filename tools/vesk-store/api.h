// The store's HTTP API: virtual-host buckets, the signature check, object operations, both
// listings and multipart uploads, with the faults of the table applied per request.
//
// Thread safety: Handle runs on many connection threads at once; the members it uses are
// safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "auth.h"
#include "faults.h"
#include "http_server.h"
#include "store.h"
#include "uploads.h"

namespace veskfs::store {

class StoreApi {
 public:
  // `now` gives Unix seconds (signed URL expiry, the Date check); `max_skew` in seconds is
  // how far a signed request's Date may be from it (0: not checked).
  StoreApi(Store& store, Uploads& uploads, const Accounts& accounts, FaultTable& faults,
           std::function<int64_t()> now, int64_t max_skew)
      : store_(store),
        uploads_(uploads),
        accounts_(accounts),
        faults_(faults),
        now_(std::move(now)),
        max_skew_(max_skew) {}

  HttpResponse Handle(Exchange& ex);

  struct Call;

 private:
  // Bucket, key and query from the request target; a reply when they cannot be had.
  std::optional<HttpResponse> Route(Call& c);
  // The signature and the bucket's owner; the refusal when they do not pass.
  std::optional<HttpResponse> Admit(Call& c);

  HttpResponse Head(Call& c);
  HttpResponse Get(Call& c);
  HttpResponse Put(Call& c);
  HttpResponse Copy(Call& c);
  HttpResponse Delete(Call& c);
  HttpResponse Rename(Call& c);
  HttpResponse Restore(Call& c);
  HttpResponse ListFiles(Call& c);
  HttpResponse ListObjects(Call& c);
  HttpResponse StartUpload(Call& c);
  HttpResponse UploadPart(Call& c);
  HttpResponse FinishUpload(Call& c);
  HttpResponse AbortUpload(Call& c);

  Store& store_;
  Uploads& uploads_;
  const Accounts& accounts_;
  FaultTable& faults_;
  const std::function<int64_t()> now_;
  const int64_t max_skew_;
};

}  // namespace veskfs::store
