// The listing operations of ZorbAL: one page per call, through the retry loop.
#include "common/logger.h"
#include "storage/listing.h"
#include "storage/zorb_al.h"

namespace veskfs {

Error ZorbAL::get_file_list(const ListObjectsRequest& req, ListObjectsReply& out) {
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  Result<zorb::FileListResponse> r = z->PrefixFileList(req.prefix, req.marker, req.max);
  if (r.err) {
    LOG_ERROR("get_file_list {}", r.err);
    return r.err;
  }
  out = convert_file_list(req, std::move(r.value));
  return {};
}

Error ZorbAL::list_objects(const ListObjectsRequest& req, ListObjectsReply& out) {
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  Result<zorb::ListObjectsResponse> r =
      z->ListObjects(req.prefix, req.marker, req.delimiter, req.max);
  if (r.err) {
    LOG_ERROR("listObjects {}", r.err);
    return r.err;
  }
  Result<ListObjectsReply> c = convert_object_list(req, std::move(r.value));
  out = std::move(c.value);
  return c.err;
}

Error ZorbAL::get_file_list_v2(const ListFileTreeRequest& req, ListFileTreeResp& out) {
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  Result<zorb::FileListResponse> r = z->PrefixFileList(req.prefix, req.marker, req.max);
  if (r.err) {
    LOG_ERROR("get_file_list {}", r.err);
    return r.err;
  }
  out = convert_file_list_tree(req.prefix, std::move(r.value));
  return {};
}

Error ZorbAL::list_objects_v2(const ListFileTreeRequest& req, ListFileTreeResp& out) {
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  Result<zorb::ListObjectsResponse> r = z->ListObjects(req.prefix, req.marker, "/", req.max);
  if (r.err) {
    LOG_ERROR("listObjects {}", r.err);
    return r.err;
  }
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
