// The store's two listing replies: JSON decoding, the JSON written back for the log, and the
// four converters that turn a page into listing replies and trees.
//
// Input: the request prefix on the first line, the reply body after it.
// Properties: decoding never throws; what was decoded survives a trip through its own JSON;
// every converted key, common prefix and tree path lies inside the request prefix, and no
// tree name holds a "/" (the kernel refuses a directory entry with one) or is "." or ".."
// (every directory has those already), nor is empty but for the listed directory's own
// object at the top; ListingCanCarry agrees with the JSON writer about which texts it can
// write unaltered.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "storage/listing.h"
#include "zorb/file.h"

namespace veskfs {
namespace {

template <typename R>
void RoundTrip(const R& decoded) {
  std::string json = zorb::structPrettyStr(decoded);
  R again;
  Error err = zorb::UnmarshalJSON(json, again);
  FUZZ_CHECK(err.ok(), "re-reading {}: {}", json, err.message());
  FUZZ_CHECK(again == decoded, "changed by its own JSON: {}", json);
}

void CheckTree(const FTreeNode& node, const std::string& prefix, bool top = true) {
  for (const auto& [name, child] : node.children) {
    FUZZ_CHECK(name == child.name, "node {} filed as {}", child.name, name);
    FUZZ_CHECK(name.find('/') == std::string::npos, "name with a slash: {}", name);
    FUZZ_CHECK(name != "." && name != "..", "dot name at {}", child.path);
    FUZZ_CHECK(!name.empty() || (top && child.typ == FTreeFile), "empty name at {}", child.path);
    if (child.typ == FTreeDir) {
      CheckTree(child, prefix, false);
    } else {
      FUZZ_CHECK(child.oinfo.key.empty() || child.oinfo.key.starts_with(prefix),
                 "file {} outside {}", child.oinfo.key, prefix);
    }
  }
}

void CheckReply(const ListObjectsReply& reply, const ListObjectsRequest& req) {
  for (const ObjectInfo& o : reply.objects) {
    FUZZ_CHECK(o.key.starts_with(req.prefix), "key {} outside {}", o.key, req.prefix);
  }
  for (const std::string& cp : reply.commonPrefixes) {
    FUZZ_CHECK(cp.starts_with(req.prefix), "prefix {} outside {}", cp, req.prefix);
  }
}

}  // namespace
}  // namespace veskfs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfs::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  auto [head, body] = fuzz::SplitLine(fuzz::AsText(data, size));
  const std::string prefix(head);
  bool writable = true;
  try {
    (void)nlohmann::json(prefix).dump();
  } catch (const nlohmann::json::exception&) {
    writable = false;
  }
  FUZZ_CHECK(ListingCanCarry(prefix) == writable, "{:?}: JSON can write it: {}", prefix, writable);

  zorb::FileListResponse files;
  (void)zorb::UnmarshalJSON(body, files);
  RoundTrip(files);
  zorb::ListObjectsResponse objects;
  (void)zorb::UnmarshalJSON(body, objects);
  RoundTrip(objects);

  for (const char* delimiter : {"", "/"}) {
    ListObjectsRequest req;
    req.prefix = prefix;
    req.delimiter = delimiter;
    CheckReply(convert_file_list(req, files), req);
    Result<ListObjectsReply> r = convert_object_list(req, objects);
    if (r.ok()) CheckReply(r.value, req);
  }
  CheckTree(convert_file_list_tree(prefix, files).fTree, prefix);
  Result<ListFileTreeResp> tree = convert_object_list_tree(prefix, objects);
  if (tree.ok()) CheckTree(tree.value.fTree, prefix);
  return 0;
}
