// ForwardingAl: an OsAl that passes every call to another one. Test decorators derive from
// it and override only the calls they watch or change.
#pragma once

#include "storage/osal.h"

namespace veskfs::testing {

class ForwardingAl : public OsAl {
 public:
  explicit ForwardingAl(OsAl& inner) : inner_(inner) {}

  Result<DeleteBlobReply> deleteBlob(DeleteBlobRequest& r) override { return inner_.deleteBlob(r); }
  Result<GetBlobReply> getBlob(GetBlobRequest& r) override { return inner_.getBlob(r); }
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

 protected:
  OsAl& inner_;
};

}  // namespace veskfs::testing
