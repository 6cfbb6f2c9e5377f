#include "data/part_upload.h"

#include "common/logger.h"
#include "storage/osal.h"

namespace veskfs {

Error SendPart(OsAl& osal, const std::shared_ptr<MPutStat>& stat, int64_t no,
               std::span<const char> bytes, size_t capacity, bool isLast, const std::string& name,
               const PartCheck& check) {
  MPutUploadRequest req;
  req.stat = stat;
  req.partNo = no;
  req.data = PartData{std::string_view(bytes.data(), bytes.size()), capacity, isLast};
  req.key = name;
  Result<MPutUploadReply> r = osal.mputUpload(req);
  if (r.err) {
    LOG_ERROR("upload failed error {}", r.err);
    return r.err;
  }
  if (r.value.partSizeErr) {
    LOG_ERROR("upload failed error {}", true);
    return ErrPartSize;
  }
  return check ? check(stat->mputId, no, bytes, r.value.etags) : Error();
}

}  // namespace veskfs
