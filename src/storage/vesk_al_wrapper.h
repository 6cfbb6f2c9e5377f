// VeskAlWarpper: the OsAl the file system holds. It puts the configured key prefix in front
// of the keys of each request and forwards it to the backend unchanged otherwise.
//
// The prefix is written into the caller's record, so a caller sees the prefixed keys after
// the call (the directory rename cuts the prefixed listing prefix off the returned keys).
// Multipart parts, aborts and finishes are not prefixed: they address the key recorded when
// the upload started. No logging, timing or retries here; those are the backend's.
//
// Threads: as OsAl. The wrapper has no mutable state; it owns the backend.
#pragma once

#include <memory>
#include <string>

#include "storage/osal.h"

namespace veskfs {

class VeskAlWarpper final : public OsAl {
 public:
  // prefix: empty, or ending in "/"; put in front of keys by plain concatenation.
  VeskAlWarpper(std::unique_ptr<OsAl> al, std::string prefix);

  Result<DeleteBlobReply> deleteBlob(DeleteBlobRequest& req) override;
  Result<GetBlobReply> getBlob(GetBlobRequest& req) override;
  Result<HeadFileReply> headFile(HeadFileRequest& req) override;
  Error init(const StorageConfig& config) override;
  Result<InitMPutReply> initMPut(InitMPutRequest& req) override;
  Result<ListFileTreeResp> listFileTree(ListFileTreeRequest& req) override;
  Result<ListObjectsReply> listObjects(ListObjectsRequest& req) override;
  Result<MPutAbortReply> mputAbort(MPutAbortRequest& req) override;
  Result<MPutFinishReply> mputFinish(MPutFinishRequest& req) override;
  Result<MPutUploadReply> mputUpload(MPutUploadRequest& req) override;
  Result<PutBlobReply> putBlob(PutBlobRequest& req) override;
  Result<RenameReply> rename(RenameRequest& req) override;
  Result<RestoreReply> restore(RestoreRequest& req) override;

  OsAl& backend() { return *al; }
  const std::string& prefix() const { return prefix_; }

 private:
  void fix(std::string& key) const {
    if (!prefix_.empty()) key.insert(0, prefix_);
  }

  const std::unique_ptr<OsAl> al;
  const std::string prefix_;
};

}  // namespace veskfs
