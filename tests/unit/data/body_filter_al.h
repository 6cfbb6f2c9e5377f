// BodyFilterAl: an OsAl that forwards every call to another one and lets a function replace
// the body of each successful download (to cut, lengthen or pace it).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "storage/osal.h"

namespace veskfs::testing {

class BodyFilterAl final : public OsAl {
 public:
  using Filter = std::function<std::unique_ptr<ReadCloser>(const GetBlobRequest& req,
                                                           std::unique_ptr<ReadCloser> body)>;
  BodyFilterAl(OsAl& inner, Filter filter) : inner_(inner), filter_(std::move(filter)) {}

  Result<GetBlobReply> getBlob(GetBlobRequest& req) override {
    Result<GetBlobReply> r = inner_.getBlob(req);
    if (r.ok()) r.value.body = filter_(req, std::move(r.value.body));
    return r;
  }
  Result<DeleteBlobReply> deleteBlob(DeleteBlobRequest& r) override { return inner_.deleteBlob(r); }
  Result<HeadFileReply> headFile(HeadFileRequest& r) override { return inner_.headFile(r); }
  Error init(const StorageConfig& c) override { return inner_.init(c); }
  Result<InitMPutReply> initMPut(InitMPutRequest& r) override { return inner_.initMPut(r); }
  Result<ListFileTreeResp> listFileTree(ListFileTreeRequest& r) override {
    return inner_.listFileTree(r);
  }
  Result<ListObjectsReply> listObjects(ListObjectsRequest& r) override {
    return inner_.listObjects(r);
  }
  Result<MPutAbortReply> mputAbort(MPutAbortRequest& r) override { return inner_.mputAbort(r); }
  Result<MPutFinishReply> mputFinish(MPutFinishRequest& r) override { return inner_.mputFinish(r); }
  Result<MPutUploadReply> mputUpload(MPutUploadRequest& r) override { return inner_.mputUpload(r); }
  Result<PutBlobReply> putBlob(PutBlobRequest& r) override { return inner_.putBlob(r); }
  Result<RenameReply> rename(RenameRequest& r) override { return inner_.rename(r); }
  Result<RestoreReply> restore(RestoreRequest& r) override { return inner_.restore(r); }

 private:
  OsAl& inner_;
  Filter filter_;
};

}  // namespace veskfs::testing
