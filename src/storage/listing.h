// The four listing converters: one page of the store's file list or object list turned into
// the replies of listObjects (object records and common prefixes) and listFileTree (a tree
// of nodes). Pure functions, so the in-memory store and the real backend share them.
//
// Every returned key and common prefix must begin with the request prefix; one that does not
// is skipped with a warning line. A negative size in a file list is taken as 0, with a warning.
//
// The tree converters give directory entries: a child name that is ".", ".." or empty (keys
// such as "d/./x", "d//x") is left out with an info line, and where a key "a" and the
// directory "a/" both exist the node is the directory, as lookups resolve it. The flat
// converters keep such keys, so that emptiness checks and renames still see every object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/osal.h"
#include "zorb/file.h"

namespace veskfs {

// Whether a listing can give the key back as it is. The store's listing replies are JSON,
// which holds only UTF-8 text: a key with other bytes comes back with them replaced, so a
// name made of them would be listed as one that does not exist.
bool ListingCanCarry(std::string_view key);

// Whether a page marked truncated lets its listing go on: the marker it gives must be set
// and differ from the one the request sent, or the next request brings the same page again.
bool MarkerMovesOn(std::string_view sent, std::string_view got);

// Page sizes sent when the request asks for 0.
inline constexpr uint32_t kFileListDefaultMax = 20;
inline constexpr uint32_t kObjectListDefaultMax = 100;

// get_file_list: objects of the page (the prefix's own object left out); with a non-empty
// delimiter only the first level, deeper keys giving one common prefix each (without "/").
ListObjectsReply convert_file_list(const ListObjectsRequest& req, zorb::FileListResponse page);

// list_objects: objects with their metadata and the page's common prefixes; a key that is
// also shown as a common prefix ("a" next to "a/") is left out. Fails when a size does not
// parse.
Result<ListObjectsReply> convert_object_list(const ListObjectsRequest& req,
                                             zorb::ListObjectsResponse page);

// get_file_list_v2: the whole subtree of the page under a root node for the prefix.
ListFileTreeResp convert_file_list_tree(const std::string& prefix, zorb::FileListResponse page);

// list_objects_v2: one level (childless directory nodes and file nodes) under the root; a
// key or common prefix from deeper down is skipped with a warning. Fails when a size does not
// parse.
Result<ListFileTreeResp> convert_object_list_tree(const std::string& prefix,
                                                  zorb::ListObjectsResponse page);

// The object record of one object-list entry (uid, gid and mode read from "fsuid", "fsgid"
// and "fsperm", logged when they do not parse). Fails when Size does not parse.
Result<ObjectInfo> object_list_record(zorb::ObjectInfo entry);

}  // namespace veskfs
