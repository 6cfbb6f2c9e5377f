// The listing replies of the store: the file-list form and the object-list form.
//
// Read from JSON with keys matched without regard to letter case (unknown keys ignored, a
// missing key leaves the field empty); written back with empty fields left out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veskfs::zorb {

// One object of a file list.
struct FileDataSet {
  std::string BucketName;     // "BucketName"
  std::string FileName;       // "FileName": the full key
  std::string Hash;           // "Hash": the ETag
  std::string MimeType;       // "MimeType"
  std::string FirstObject;    // "first_object"
  int64_t Size = 0;           // "Size"
  int64_t CreateTime = 0;     // "CreateTime", Unix seconds
  int64_t ModifyTime = 0;     // "ModifyTime", Unix seconds
  std::string StorageClass;   // "StorageClass"
  std::string RestoreStatus;  // "RestoreStatus"

  friend bool operator==(const FileDataSet&, const FileDataSet&) = default;
};

// The reply of PrefixFileList.
struct FileListResponse {
  std::string BucketName;            // "BucketName"
  std::string BucketID;              // "BucketId"
  std::string NextMarker;            // "NextMarker": empty on the last page
  std::vector<FileDataSet> DataSet;  // "DataSet"

  // structPrettyStr of this record.
  std::string String() const;
  friend bool operator==(const FileListResponse&, const FileListResponse&) = default;
};

// One object of an object list (not the file system's ObjectInfo).
struct ObjectInfo {
  std::string Key;                              // "Key"
  std::string MimeType;                         // "MimeType"
  int64_t LastModified = 0;                     // "LastModified", Unix seconds
  int64_t CreateTime = 0;                       // "CreateTime", Unix seconds
  std::string Etag;                             // "Etag"
  std::string Size;                             // "Size": decimal text
  std::string StorageClass;                     // "StorageClass"
  std::map<std::string, std::string> UserMeta;  // "UserMeta": bare names ("fsuid")

  friend bool operator==(const ObjectInfo&, const ObjectInfo&) = default;
};

struct CommonPreInfo {
  std::string Prefix;  // "Prefix": ends with the delimiter

  friend bool operator==(const CommonPreInfo&, const CommonPreInfo&) = default;
};

// The reply of ListObjects.
struct ListObjectsResponse {
  std::string Name;                           // "Name": the bucket
  std::string Prefix;                         // "Prefix"
  std::string MaxKeys;                        // "MaxKeys": decimal text
  std::string Delimiter;                      // "Delimiter"
  bool IsTruncated = false;                   // "IsTruncated"
  std::string NextMarker;                     // "NextMarker"
  std::vector<ObjectInfo> Contents;           // "Contents"
  std::vector<CommonPreInfo> CommonPrefixes;  // "CommonPrefixes"

  std::string String() const;
  friend bool operator==(const ListObjectsResponse&, const ListObjectsResponse&) = default;
};

// Decodes a reply into `out`. Invalid JSON leaves `out` untouched and returns the reader's
// error; a value of the wrong type skips its field, the rest is decoded, and the first such
// mismatch is returned.
Error UnmarshalJSON(std::string_view data, FileListResponse& out);
Error UnmarshalJSON(std::string_view data, ListObjectsResponse& out);

// The record as JSON indented by one space per level, then "\n"; empty fields left out.
std::string structPrettyStr(const FileListResponse& v);
std::string structPrettyStr(const ListObjectsResponse& v);

}  // namespace veskfs::zorb
