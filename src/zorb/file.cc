// Object and listing operations, and the listing records' JSON forms.
#include "zorb/file.h"

#include <string>

#include "zorb/request.h"
#include "zorb/utils.h"

namespace veskfs::zorb {

namespace json {
template <>
struct Schema<FileDataSet> {
  static constexpr std::string_view kName = "FileDataSet";
  static constexpr bool kOmitEmpty = true;
  static constexpr auto kFields = std::make_tuple(
      F("BucketName", &FileDataSet::BucketName), F("FileName", &FileDataSet::FileName),
      F("Hash", &FileDataSet::Hash), F("MimeType", &FileDataSet::MimeType),
      F("first_object", &FileDataSet::FirstObject), F("Size", &FileDataSet::Size),
      F("CreateTime", &FileDataSet::CreateTime), F("ModifyTime", &FileDataSet::ModifyTime),
      F("StorageClass", &FileDataSet::StorageClass),
      F("RestoreStatus", &FileDataSet::RestoreStatus));
};

template <>
struct Schema<FileListResponse> {
  static constexpr std::string_view kName = "FileListResponse";
  static constexpr bool kOmitEmpty = true;
  static constexpr auto kFields = std::make_tuple(
      F("BucketName", &FileListResponse::BucketName), F("BucketId", &FileListResponse::BucketID),
      F("NextMarker", &FileListResponse::NextMarker), F("DataSet", &FileListResponse::DataSet));
};

template <>
struct Schema<ObjectInfo> {
  static constexpr std::string_view kName = "ObjectInfo";
  static constexpr bool kOmitEmpty = true;
  static constexpr auto kFields = std::make_tuple(
      F("Key", &ObjectInfo::Key), F("MimeType", &ObjectInfo::MimeType),
      F("LastModified", &ObjectInfo::LastModified), F("CreateTime", &ObjectInfo::CreateTime),
      F("Etag", &ObjectInfo::Etag), F("Size", &ObjectInfo::Size),
      F("StorageClass", &ObjectInfo::StorageClass), F("UserMeta", &ObjectInfo::UserMeta));
};

template <>
struct Schema<CommonPreInfo> {
  static constexpr std::string_view kName = "CommonPreInfo";
  static constexpr bool kOmitEmpty = true;
  static constexpr auto kFields = std::make_tuple(F("Prefix", &CommonPreInfo::Prefix));
};

template <>
struct Schema<ListObjectsResponse> {
  static constexpr std::string_view kName = "ListObjectsResponse";
  static constexpr bool kOmitEmpty = true;
  static constexpr auto kFields = std::make_tuple(
      F("Name", &ListObjectsResponse::Name), F("Prefix", &ListObjectsResponse::Prefix),
      F("MaxKeys", &ListObjectsResponse::MaxKeys), F("Delimiter", &ListObjectsResponse::Delimiter),
      F("IsTruncated", &ListObjectsResponse::IsTruncated),
      F("NextMarker", &ListObjectsResponse::NextMarker),
      F("Contents", &ListObjectsResponse::Contents),
      F("CommonPrefixes", &ListObjectsResponse::CommonPrefixes));
};
}  // namespace json

Error UnmarshalJSON(std::string_view data, FileListResponse& out) {
  return json::Unmarshal(data, out);
}

Error UnmarshalJSON(std::string_view data, ListObjectsResponse& out) {
  return json::Unmarshal(data, out);
}

std::string structPrettyStr(const FileListResponse& v) { return json::Pretty(json::Encode(v)); }

std::string structPrettyStr(const ListObjectsResponse& v) { return json::Pretty(json::Encode(v)); }

std::string FileListResponse::String() const { return structPrettyStr(*this); }

std::string ListObjectsResponse::String() const { return structPrettyStr(*this); }

Error ZorbRequest::HeadFile(std::string_view key) { return simple("HEAD", key, ""); }

Error ZorbRequest::DeleteFile(std::string_view key) { return simple("DELETE", key, ""); }

Error ZorbRequest::Rename(std::string_view key, std::string_view newKey, std::string_view force) {
  Values q{{"force", std::string(force)}, {"newFileName", std::string(newKey)}};
  return simple("PUT", key, "?" + EncodeQuery(q));
}

Error ZorbRequest::Restore(std::string_view key) { return simple("PUT", key, "?restore"); }

Result<FileListResponse> ZorbRequest::PrefixFileList(std::string_view prefix,
                                                     std::string_view marker, int64_t limit) {
  Values q{{"limit", std::to_string(limit == 0 ? 20 : limit)},
           {"marker", std::string(marker)},
           {"prefix", std::string(prefix)}};
  Result<FileListResponse> r;
  r.err = simple("GET", "", "?list&" + EncodeQuery(q));
  if (!r.err) r.err = UnmarshalJSON(LastResponseBody, r.value);
  return r;
}

Result<ListObjectsResponse> ZorbRequest::ListObjects(std::string_view prefix,
                                                     std::string_view marker,
                                                     std::string_view delimiter, int64_t maxKeys) {
  Values q{{"delimiter", std::string(delimiter)},
           {"marker", std::string(marker)},
           {"max-keys", std::to_string(maxKeys == 0 ? 100 : maxKeys)},
           {"prefix", std::string(prefix)}};
  Result<ListObjectsResponse> r;
  r.err = simple("GET", "", "?listobjects&" + EncodeQuery(q));
  if (!r.err) r.err = UnmarshalJSON(LastResponseBody, r.value);
  return r;
}

std::string ZorbRequest::GetPrivateURL(std::string_view key, std::chrono::seconds validity,
                                       std::chrono::system_clock::time_point now) {
  int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>((now + validity).time_since_epoch()).count();
  auto [signature, publicKey] =
      Auth.AuthorizationPrivateURL("GET", BucketName, key, expires, Header());
  Values q{{"Expires", std::to_string(expires)},
           {"Signature", signature},
           {"VireoPublicKey", publicKey}};
  return objectURL(key, "?" + EncodeQuery(q));
}

Error ZorbRequest::Download(std::string_view url) {
  Result<HttpRequest> req = NewHttpRequest("GET", std::string(url));
  if (req.err) return req.err;
  return request(req.value);
}

}  // namespace veskfs::zorb
