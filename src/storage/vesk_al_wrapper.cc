#include "storage/vesk_al_wrapper.h"

#include <utility>

namespace veskfs {

VeskAlWarpper::VeskAlWarpper(std::unique_ptr<OsAl> inner, std::string prefix)
    : al(std::move(inner)), prefix_(std::move(prefix)) {}

Result<DeleteBlobReply> VeskAlWarpper::deleteBlob(DeleteBlobRequest& req) {
  fix(req.key);
  return al->deleteBlob(req);
}

Result<GetBlobReply> VeskAlWarpper::getBlob(GetBlobRequest& req) {
  fix(req.key);
  return al->getBlob(req);
}

Result<HeadFileReply> VeskAlWarpper::headFile(HeadFileRequest& req) {
  fix(req.key);
  return al->headFile(req);
}

Error VeskAlWarpper::init(const StorageConfig& config) { return al->init(config); }

Result<InitMPutReply> VeskAlWarpper::initMPut(InitMPutRequest& req) {
  fix(req.key);
  return al->initMPut(req);
}

Result<ListFileTreeResp> VeskAlWarpper::listFileTree(ListFileTreeRequest& req) {
  fix(req.prefix);
  return al->listFileTree(req);
}

Result<ListObjectsReply> VeskAlWarpper::listObjects(ListObjectsRequest& req) {
  fix(req.prefix);
  return al->listObjects(req);
}

Result<MPutAbortReply> VeskAlWarpper::mputAbort(MPutAbortRequest& req) {
  return al->mputAbort(req);
}

Result<MPutFinishReply> VeskAlWarpper::mputFinish(MPutFinishRequest& req) {
  return al->mputFinish(req);
}

Result<MPutUploadReply> VeskAlWarpper::mputUpload(MPutUploadRequest& req) {
  return al->mputUpload(req);
}

Result<PutBlobReply> VeskAlWarpper::putBlob(PutBlobRequest& req) {
  fix(req.key);
  return al->putBlob(req);
}

Result<RenameReply> VeskAlWarpper::rename(RenameRequest& req) {
  fix(req.src);
  fix(req.dst);
  return al->rename(req);
}

Result<RestoreReply> VeskAlWarpper::restore(RestoreRequest& req) {
  fix(req.name);
  return al->restore(req);
}

}  // namespace veskfs
