// The listing operations of ZorbAL: one page per call, through the retry loop.
#include "common/logger.h"
#include "storage/listing.h"
#include "storage/zorb_al.h"

namespace veskfs {

Result<zorb::FileListResponse> ZorbAL::fileList(const std::string& prefix,
                                                const std::string& marker, uint32_t max) {
  Result<zorb::FileListResponse> r = getNewRequest()->PrefixFileList(prefix, marker, max);
  if (r.err) LOG_ERROR("get_file_list {}", r.err);
  return r;
}

Result<zorb::ListObjectsResponse> ZorbAL::objectList(const std::string& prefix,
                                                     const std::string& marker,
                                                     const std::string& delimiter, uint32_t max) {
  Result<zorb::ListObjectsResponse> r =
      getNewRequest()->ListObjects(prefix, marker, delimiter, max);
  if (r.err) LOG_ERROR("listObjects {}", r.err);
  return r;
}

Error ZorbAL::get_file_list(const ListObjectsRequest& req, ListObjectsReply& out) {
  Result<zorb::FileListResponse> r = fileList(req.prefix, req.marker, req.max);
  if (!r.err) out = convert_file_list(req, std::move(r.value));
  return r.err;
}

Error ZorbAL::list_objects(const ListObjectsRequest& req, ListObjectsReply& out) {
  Result<zorb::ListObjectsResponse> r = objectList(req.prefix, req.marker, req.delimiter, req.max);
  if (r.err) return r.err;
  Result<ListObjectsReply> c = convert_object_list(req, std::move(r.value));
  out = std::move(c.value);
  return c.err;
}

Error ZorbAL::get_file_list_v2(const ListFileTreeRequest& req, ListFileTreeResp& out) {
  Result<zorb::FileListResponse> r = fileList(req.prefix, req.marker, req.max);
  if (!r.err) out = convert_file_list_tree(req.prefix, std::move(r.value));
  return r.err;
}

Error ZorbAL::list_objects_v2(const ListFileTreeRequest& req, ListFileTreeResp& out) {
  Result<zorb::ListObjectsResponse> r = objectList(req.prefix, req.marker, "/", req.max);
  if (r.err) return r.err;
  Result<ListFileTreeResp> c = convert_object_list_tree(req.prefix, std::move(r.value));
  out = std::move(c.value);
  return c.err;
}

Result<ListObjectsReply> ZorbAL::listObjects(ListObjectsRequest& req) {
  Result<ListObjectsReply> out;
  const bool fileList =
      req.listBackend ? *req.listBackend == ListBackend::FileList : config_.enable_get_file_list;
  out.err = make_request(
      [&] { return fileList ? get_file_list(req, out.value) : list_objects(req, out.value); });
  return out;
}

Result<ListFileTreeResp> ZorbAL::listFileTree(ListFileTreeRequest& req) {
  Result<ListFileTreeResp> out;
  const bool fileList = config_.enable_get_file_list;
  if (fileList) {
    LOG_DEBUG("listobject by filelistmgr");
  } else {
    LOG_DEBUG("listobject by listproxy");
  }
  out.err = make_request([&] {
    return fileList ? get_file_list_v2(req, out.value) : list_objects_v2(req, out.value);
  });
  return out;
}

}  // namespace veskfs
