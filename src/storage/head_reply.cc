#include "storage/head_reply.h"

#include "common/logger.h"
#include "storage/http_date.h"
#include "storage/meta.h"
#include "zorb/request.h"

namespace veskfs {

namespace {

// The first value of a header, or nullptr when it is absent.
const std::string* Find(const zorb::Header& headers, std::string_view name) {
  const std::vector<std::string>* values = headers.Values(name);
  return values == nullptr || values->empty() ? nullptr : &values->front();
}

// Absent or empty leaves the field unset; text that does not parse is logged as `what`.
std::optional<uint32_t> HeadMeta(const zorb::Header& headers, std::string_view name,
                                 std::string_view what) {
  const std::string* v = Find(headers, name);
  if (v == nullptr || v->empty()) return std::nullopt;
  Result<uint64_t> n = ParseUint(*v, 32);
  if (!n.ok()) {
    LOG_ERROR("HeadFile parse {} error: {}", what, n.err);
    return std::nullopt;
  }
  return static_cast<uint32_t>(n.value);
}

}  // namespace

Result<HeadFileReply> head_reply(const std::string& key, const zorb::Header& headers) {
  Result<HeadFileReply> out;
  HeadFileReply& reply = out.value;
  ObjectInfo& info = reply.info;
  reply.isDir = key.ends_with('/');
  info.key = key;

  // A size or date taken as 0 would let a write replace the object as if it were empty: a
  // reply that does not say them is an error of the call, and asking again will not help.
  const std::string* len = Find(headers, "Content-Length");
  Result<uint64_t> size = ParseUint(len ? *len : std::string(), 64);
  if (!size.ok()) {
    LOG_ERROR("headFile {} reply error: Content-Length \"{}\" is not a size", key,
              len ? *len : std::string());
    out.err = ErrEIO;
    return out;
  }
  info.size = size.value;

  const std::string* lm = Find(headers, "Last-Modified");
  Result<TimePoint> mtime = ParseHttpDate(lm ? *lm : std::string());
  if (!mtime.ok()) {
    LOG_ERROR("headFile reply error {}", mtime.err);
    out.err = ErrEIO;
    return out;
  }
  info.mtime = mtime.value;

  info.gid = HeadMeta(headers, kHeaderFsgid, "Gid");
  info.uid = HeadMeta(headers, kHeaderFsuid, "Uid");
  info.mode = HeadMeta(headers, kHeaderFsperm, "Perm");
  if (info.mode && (*info.mode & kModeDirFlag)) reply.isDir = true;
  if (const std::string* t = Find(headers, kHeaderFsmtime); t && !t->empty()) {
    Result<TimePoint> v = ParseFsmtime(*t);
    if (v.ok()) {
      info.fsmtime = v.value;
    } else {
      LOG_ERROR("HeadFile parse Mtime error: {}", v.err);
    }
  }
  if (const std::string* d = Find(headers, kHeaderFsrdev); d && !d->empty()) {
    Result<uint64_t> v = ParseUint(*d, 64);
    if (v.ok()) {
      info.rdev = v.value;
    } else {
      LOG_ERROR("HeadFile parse Rdev error: {}", v.err);
    }
  }

  for (const auto& [name, values] : headers) {  // names are canonical
    if (name.starts_with(kMetaHeaderPrefix) && !values.empty()) {
      info.metadata.emplace(name, values.front());
    }
  }
  if (const std::string* sc = Find(headers, kHeaderStorageClass)) info.storage_class = *sc;
  if (const std::string* etag = Find(headers, "Etag"))
    info.etag = zorb::ZorbRequest::trimEtag(*etag);

  if (const std::string* ct = Find(headers, kHeaderCreateTime)) {
    Result<TimePoint> ctime = ParseHttpDate(*ct);
    if (ctime.ok()) {
      info.ctime = ctime.value;
    } else {
      LOG_WARN("HeadFile parse create time, createTime:{} error: {}", *ct, ctime.err);
      info.ctime = info.mtime;
    }
  }
  return out;
}

}  // namespace veskfs
