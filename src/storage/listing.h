// The four listing converters: one page of the store's file list or object list turned into
// the replies of listObjects (object records and common prefixes) and listFileTree (a tree
// of nodes). Pure functions, so the in-memory store and the real backend share them.
//
// Every returned key and common prefix must begin with the request prefix; one that does not
// is skipped with a warning line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/osal.h"

namespace veskfs {

// One object of a file-list page ("?list"): every key below a prefix, no metadata.
struct FileListEntry {
  std::string FileName;
  int64_t Size = 0;
  int64_t CreateTime = 0;  // Unix seconds
  int64_t ModifyTime = 0;  // Unix seconds
};
struct FileListPage {
  std::string NextMarker;  // empty on the last page
  std::vector<FileListEntry> DataSet;
};

// One object of an object-list page ("?listobjects"), with its user metadata.
struct ObjectListEntry {
  std::string Key;
  int64_t LastModified = 0;  // Unix seconds
  int64_t CreateTime = 0;    // Unix seconds
  std::string Size;          // decimal text
  std::string StorageClass;
  std::map<std::string, std::string> UserMeta;  // bare names ("fsuid")
};
struct ObjectListPage {
  bool IsTruncated = false;
  std::string NextMarker;
  std::vector<ObjectListEntry> Contents;
  std::vector<std::string> CommonPrefixes;  // each ends with the delimiter
};

// Page sizes sent when the request asks for 0.
inline constexpr uint32_t kFileListDefaultMax = 20;
inline constexpr uint32_t kObjectListDefaultMax = 100;

// get_file_list: objects of the page (the prefix's own object left out); with a non-empty
// delimiter only the first level, deeper keys giving one common prefix each (without "/").
ListObjectsReply convert_file_list(const ListObjectsRequest& req, FileListPage page);

// list_objects: objects with their metadata and the page's common prefixes; a key that is
// also shown as a common prefix ("a" next to "a/") is left out. Fails when a size does not
// parse.
Result<ListObjectsReply> convert_object_list(const ListObjectsRequest& req, ObjectListPage page);

// get_file_list_v2: the whole subtree of the page under a root node for the prefix.
ListFileTreeResp convert_file_list_tree(const std::string& prefix, FileListPage page);

// list_objects_v2: one level (childless directory nodes and file nodes) under the root.
// Fails when a size does not parse.
Result<ListFileTreeResp> convert_object_list_tree(const std::string& prefix, ObjectListPage page);

// The object record of one object-list entry (uid, gid and mode read from "fsuid", "fsgid"
// and "fsperm", logged when they do not parse). Fails when Size does not parse.
Result<ObjectInfo> object_list_record(ObjectListEntry entry);

}  // namespace veskfs
