#include "api.h"

#include <nlohmann/json.hpp>

#include "digest.h"
#include "wire.h"

namespace veskfs::store {

struct StoreApi::Call {
  Exchange& ex;
  const HttpRequest& req;
  std::string bucket;
  std::string key;
  std::map<std::string, std::string> query;
  const Account* account = nullptr;

  std::string resource() const { return "/" + bucket + "/" + key; }
  bool HasQuery(const char* name) const { return query.count(name) > 0; }
  std::string Query(const char* name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
  HttpResponse Error(const Refusal& r) const {
    return ErrorReply(r.status, r.code, r.message, resource());
  }
  HttpResponse Error(int status, std::string_view code, std::string_view message) const {
    return ErrorReply(status, code, message, resource());
  }
};

namespace {

constexpr std::string_view kMetaPrefix = "X-Zorb-Meta-";
constexpr size_t kMaxPage = 1000;

std::string Quoted(std::string_view etag) { return fmt::format("\"{}\"", etag); }

std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse JsonReply(const nlohmann::json& j) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = Dump(j);
  return r;
}

// The operation a request asks for, by method, query and copy header; empty when none.
std::string_view OperationOf(const HttpRequest& req, const StoreApi::Call& c) {
  const std::string& m = req.method;
  if (m == "HEAD") return "head";
  if (m == "GET") {
    if (c.HasQuery("list")) return "list";
    if (c.HasQuery("listobjects") || c.key.empty()) return "listobjects";
    return "get";
  }
  if (m == "PUT") {
    if (c.HasQuery("partNumber") || c.HasQuery("uploadId")) return "mppart";
    if (c.HasQuery("restore")) return "restore";
    if (c.HasQuery("newFileName")) return "rename";
    if (req.Has("X-Zorb-Copy-Source")) return "copy";
    return "put";
  }
  if (m == "POST") {
    if (c.HasQuery("uploads")) return "mpinit";
    if (c.HasQuery("uploadId")) return "mpfinish";
    return "";
  }
  if (m == "DELETE") return c.HasQuery("uploadId") ? "mpabort" : "delete";
  return "";
}

// Content type, storage class and user metadata as a request sets them.
Outcome<ObjectMeta> MetaOf(const HttpRequest& req) {
  ObjectMeta m;
  m.content_type = std::string(req.Header("Content-Type"));
  if (m.content_type.empty()) m.content_type = "application/octet-stream";
  std::string_view sc = req.Header("X-Zorb-Storage-Class");
  if (!sc.empty()) m.storage_class = std::string(sc);
  if (m.storage_class != "STANDARD" && m.storage_class != "IA" && m.storage_class != "ARCHIVE") {
    return {{},
            {400, "InvalidStorageClass",
             fmt::format("storage class \"{}\": use STANDARD, IA or ARCHIVE", m.storage_class)}};
  }
  m.archived = m.storage_class == "ARCHIVE";
  for (const auto& [name, value] : req.headers) {
    if (name.size() > kMetaPrefix.size() && name.compare(0, kMetaPrefix.size(), kMetaPrefix) == 0) {
      m.user_meta.emplace(name, value);
    }
  }
  return {m, {}};
}

void AddObjectHeaders(HttpResponse& r, const ObjectMeta& m) {
  r.headers.emplace_back("Content-Type", m.content_type);
  r.headers.emplace_back("Last-Modified", HttpDate(m.mtime));
  r.headers.emplace_back("X-Zorb-Create-Time", HttpDate(m.ctime));
  r.headers.emplace_back("Etag", Quoted(m.etag));
  r.headers.emplace_back("X-Zorb-Storage-Class", m.storage_class);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  for (const auto& [name, value] : m.user_meta) r.headers.emplace_back(name, value);
}

std::string RestoreStatus(const ObjectMeta& m) {
  if (m.storage_class != "ARCHIVE") return "";
  return m.archived ? "archived" : "restored";
}

// "X-Zorb-Meta-Fsperm" is listed as "fsperm".
std::string BareName(std::string_view header) {
  std::string out(header.substr(kMetaPrefix.size()));
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string BucketId(std::string_view bucket) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: stable across runs
  for (char c : bucket) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return fmt::format("{:016x}", h);
}

// A page size from the query: `fallback` when absent or 0, at most kMaxPage.
std::optional<size_t> PageSize(const std::string& text, size_t fallback) {
  if (text.empty()) return fallback;
  auto n = ParseDecimal(text);
  if (!n) return std::nullopt;
  if (*n == 0) return fallback;
  return std::min<uint64_t>(*n, kMaxPage);
}

bool IsMd5Hex(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Hashes a body on its way into a blob writer: the 4 MiB block digests, and MD5 when the
// request carries "Content-MD5".
class HashingSink : public BodySink {
 public:
  HashingSink(BodySink& inner, bool md5) : inner_(inner) {
    if (md5) md5_.emplace();
  }
  Result<std::span<char>> Window(size_t want) override {
    auto w = inner_.Window(want);
    window_ = w.value;
    return w;
  }
  Error Commit(size_t n) override {
    blocks_.Update(window_.data(), n);
    if (md5_) md5_->Update(window_.data(), n);
    return inner_.Commit(n);
  }
  std::vector<Sha1Digest> Digests() { return blocks_.Finish(); }
  std::string Md5Hex() { return md5_ ? md5_->HexFinish() : std::string(); }

 private:
  BodySink& inner_;
  std::span<char> window_;
  BlockHasher blocks_;
  std::optional<Md5Hasher> md5_;
};

struct ReceivedBody {
  std::shared_ptr<const Blob> blob;
  std::vector<Sha1Digest> digests;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Receives the request body into a new blob, checking "Content-MD5" when sent.
Outcome<ReceivedBody> ReceiveBody(Store& store, StoreApi::Call& c) {
  std::string md5(c.req.Header("Content-MD5"));
  if (!md5.empty() && !IsMd5Hex(md5)) {
    return {{}, {400, "InvalidDigest", "Content-MD5 must be 32 hexadecimal characters"}};
  }
  auto writer = store.blobs().NewWriter(c.req.content_length);
  if (!writer.ok()) return {{}, InternalError(writer.err)};
  HashingSink sink(*writer.value, !md5.empty());
  if (Error e = c.ex.ReadBody(sink)) {
    return {{}, {400, "IncompleteBody", e.message()}};
  }
  auto blob = writer.value->Finish();
  if (!blob.ok()) return {{}, InternalError(blob.err)};
  if (!md5.empty() && sink.Md5Hex() != Lower(md5)) {
    return {{}, {400, "BadDigest", "the body does not match Content-MD5"}};
  }
  return {{blob.value, sink.Digests()}, {}};
}

}  // namespace

std::optional<HttpResponse> StoreApi::Route(Call& c) {
  auto target = SplitTarget(c.req.target);
  if (!target) return ErrorReply(400, "InvalidURI", "the request target is not a path or URL");
  std::string authority =
      target->authority.empty() ? std::string(c.req.Header("Host")) : target->authority;
  std::string_view host = HostWithoutPort(authority);
  auto path = PercentDecode(target->path, false);
  auto query = ParseQuery(target->query);
  if (!path || !query) return ErrorReply(400, "InvalidURI", "bad percent-encoding");
  size_t dot = host.find('.');
  if (!host.empty() && !IsIpLiteral(host) && dot != std::string_view::npos && dot > 0) {
    // Virtual host: BUCKET.HOST[:PORT], the key is the path.
    c.bucket = std::string(host.substr(0, dot));
    c.key = path->substr(1);
  } else {
    // Path style (an address or a one-label name such as "localhost"): /BUCKET/KEY.
    size_t slash = path->find('/', 1);
    c.bucket = path->substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    c.key = slash == std::string::npos ? std::string() : path->substr(slash + 1);
    if (c.bucket.empty()) {
      return ErrorReply(400, "NoBucketInHost",
                        fmt::format("the request to \"{}\" names no bucket: use "
                                    "BUCKET.HOST[:PORT] or the path /BUCKET/KEY",
                                    authority));
    }
  }
  c.query = std::move(*query);
  return std::nullopt;
}

std::optional<HttpResponse> StoreApi::Admit(Call& c) {
  const HttpRequest& req = c.req;
  SignedRequest sr{req.method,
                   std::string(req.Header("Content-MD5")),
                   std::string(req.Header("Content-Type")),
                   std::string(req.Header("Date")),
                   c.bucket,
                   c.key,
                   std::string(req.Header("Authorization")),
                   {},
                   {},
                   {}};
  for (auto [name, field] : {std::pair{"Expires", &sr.expires},
                             {"Signature", &sr.signature},
                             {"VireoPublicKey", &sr.public_key}}) {
    if (c.HasQuery(name)) *field = c.Query(name);
  }
  auto auth = Authenticate(accounts_, sr, now_(), max_skew_);
  if (auth.refusal) return c.Error(auth.refusal);
  c.account = auth.value;
  auto owner = accounts_.OwnerOf(c.bucket);
  if (!owner || !store_.HasBucket(c.bucket)) {
    return c.Error(404, "NoSuchBucket", fmt::format("no bucket {}", c.bucket));
  }
  if (*owner != c.account->public_key) {
    return c.Error(403, "AccessDenied", "the bucket belongs to another account");
  }
  return std::nullopt;
}

HttpResponse StoreApi::Handle(Exchange& ex) {
  using Op = HttpResponse (StoreApi::*)(Call&);
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"head", &StoreApi::Head},
      {"get", &StoreApi::Get},
      {"put", &StoreApi::Put},
      {"copy", &StoreApi::Copy},
      {"delete", &StoreApi::Delete},
      {"rename", &StoreApi::Rename},
      {"restore", &StoreApi::Restore},
      {"list", &StoreApi::ListFiles},
      {"listobjects", &StoreApi::ListObjects},
      {"mpinit", &StoreApi::StartUpload},
      {"mppart", &StoreApi::UploadPart},
      {"mpfinish", &StoreApi::FinishUpload},
      {"mpabort", &StoreApi::AbortUpload},
  };
  Call c{ex, ex.request(), {}, {}, {}, nullptr};
  ex.set_operation("other");
  if (auto refused = Route(c)) return *refused;
  std::string_view op = OperationOf(ex.request(), c);
  if (op.empty()) return c.Error(405, "MethodNotAllowed", "no such operation");
  ex.set_operation(op);
  if (auto refused = Admit(c)) return *refused;
  bool listing = op == "list" || op == "listobjects";
  if (c.key.empty() && !listing && op != "head") {
    return c.Error(400, "InvalidKey", "the key is empty");
  }

  // Listings match key patterns against their prefix.
  FaultPlan plan = faults_.Decide(op, listing ? c.Query("prefix") : c.key);
  ex.Apply(plan);
  if (plan.status != 0) {
    ex.DiscardBody();
    return c.Error(plan.status, "InjectedFault", "fault injected by the test set-up");
  }
  for (auto [name, fn] : kOps) {
    if (name == op) return (this->*fn)(c);
  }
  return c.Error(405, "MethodNotAllowed", "no such operation");
}

HttpResponse StoreApi::Head(Call& c) {
  HttpResponse r;
  if (c.key.empty()) return r;  // the bucket itself
  auto obj = store_.Get(c.bucket, c.key);
  if (obj.refusal) return c.Error(obj.refusal);
  AddObjectHeaders(r, obj.value.meta);
  r.blob = obj.value.blob;
  r.length = obj.value.blob->size();
  return r;
}

HttpResponse StoreApi::Get(Call& c) {
  auto obj = store_.Get(c.bucket, c.key);
  if (obj.refusal) return c.Error(obj.refusal);
  const ObjectMeta& m = obj.value.meta;
  if (m.archived) {
    return c.Error(403, "InvalidObjectState", "the object is archived: restore it first");
  }
  uint64_t size = obj.value.blob->size();
  ByteRange range;
  RangeResult rr =
      c.req.Has("Range") ? ParseRange(c.req.Header("Range"), size, &range) : RangeResult::kWhole;
  if (rr == RangeResult::kUnsatisfiable) {
    HttpResponse r = c.Error(416, "InvalidRange", "the range starts beyond the object");
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return r;
  }
  HttpResponse r;
  AddObjectHeaders(r, m);
  r.blob = obj.value.blob;
  if (rr == RangeResult::kPartial) {
    r.status = 206;
    r.offset = range.first;
    r.length = range.last - range.first + 1;
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.first, range.last, size));
  } else {
    r.length = size;
  }
  return r;
}

HttpResponse StoreApi::Put(Call& c) {
  auto meta = MetaOf(c.req);
  if (meta.refusal) return c.Error(meta.refusal);
  auto body = ReceiveBody(store_, c);
  if (body.refusal) return c.Error(body.refusal);
  meta.value.etag = ObjectEtag(body.value.digests);
  auto stored = store_.Put(c.bucket, c.key, std::move(meta.value), body.value.blob);
  if (stored.refusal) return c.Error(stored.refusal);
  HttpResponse r;
  r.headers.emplace_back("Etag", Quoted(stored.value.etag));
  return r;
}

HttpResponse StoreApi::Copy(Call& c) {
  // "/bucket/key", the key raw as the client wrote it.
  std::string_view source = c.req.Header("X-Zorb-Copy-Source");
  size_t slash = source.size() > 1 ? source.find('/', 1) : std::string_view::npos;
  if (source.empty() || source[0] != '/' || slash == std::string_view::npos ||
      slash + 1 == source.size()) {
    return c.Error(400, "InvalidCopySource", "X-Zorb-Copy-Source must be /BUCKET/KEY");
  }
  std::string src_bucket(source.substr(1, slash - 1)), src_key(source.substr(slash + 1));
  auto owner = accounts_.OwnerOf(src_bucket);
  if (!owner || !store_.HasBucket(src_bucket)) {
    return c.Error(404, "NoSuchBucket", fmt::format("no bucket {}", src_bucket));
  }
  if (*owner != c.account->public_key) {
    return c.Error(403, "AccessDenied", "the source bucket belongs to another account");
  }
  std::string directive(c.req.Header("X-Zorb-Metadata-Directive"));
  if (!directive.empty() && directive != "COPY" && directive != "REPLACE") {
    return c.Error(400, "InvalidArgument", "X-Zorb-Metadata-Directive must be COPY or REPLACE");
  }
  c.ex.DiscardBody();
  auto src = store_.Get(src_bucket, src_key);
  if (src.refusal) return c.Error(src.refusal);
  ObjectMeta meta = src.value.meta;
  if (directive == "REPLACE") {
    auto m = MetaOf(c.req);
    if (m.refusal) return c.Error(m.refusal);
    // An archived source stays archived under the archive class; a new archive copy is too.
    bool was_archive = meta.storage_class == "ARCHIVE";
    m.value.archived = m.value.storage_class == "ARCHIVE" && (!was_archive || meta.archived);
    m.value.etag = meta.etag;
    meta = std::move(m.value);
  }
  auto stored = store_.Put(c.bucket, c.key, std::move(meta), src.value.blob);
  if (stored.refusal) return c.Error(stored.refusal);
  HttpResponse r = JsonReply({{"Etag", stored.value.etag}, {"LastModified", stored.value.mtime}});
  r.headers.emplace_back("Etag", Quoted(stored.value.etag));
  return r;
}

HttpResponse StoreApi::Delete(Call& c) {
  if (Refusal r = store_.Delete(c.bucket, c.key)) return c.Error(r);
  return StatusReply(204);
}

HttpResponse StoreApi::Rename(Call& c) {
  std::string target = c.Query("newFileName");
  if (target.empty()) return c.Error(400, "InvalidArgument", "newFileName is empty");
  if (Refusal r = store_.Rename(c.bucket, c.key, target, c.Query("force") == "true")) {
    return c.Error(r);
  }
  return StatusReply(200);
}

HttpResponse StoreApi::Restore(Call& c) {
  if (Refusal r = store_.Restore(c.bucket, c.key)) return c.Error(r);
  return StatusReply(200);
}

HttpResponse StoreApi::ListFiles(Call& c) {
  auto limit = PageSize(c.Query("limit"), 20);
  if (!limit) return c.Error(400, "InvalidArgument", "limit must be a whole number");
  ObjectPage page = store_.List(c.bucket, c.Query("prefix"), c.Query("marker"), "", *limit);
  auto set = nlohmann::json::array();
  for (const auto& [key, obj] : page.contents) {
    const ObjectMeta& m = obj.meta;
    set.push_back({{"BucketName", c.bucket},
                   {"FileName", key},
                   {"Hash", m.etag},
                   {"MimeType", m.content_type},
                   {"first_object", ""},
                   {"Size", obj.blob->size()},
                   {"CreateTime", m.ctime},
                   {"ModifyTime", m.mtime},
                   {"StorageClass", m.storage_class},
                   {"RestoreStatus", RestoreStatus(m)}});
  }
  return JsonReply({{"BucketName", c.bucket},
                    {"BucketId", BucketId(c.bucket)},
                    {"NextMarker", page.next_marker},
                    {"DataSet", set}});
}

HttpResponse StoreApi::ListObjects(Call& c) {
  auto max = PageSize(c.Query("max-keys"), 100);
  if (!max) return c.Error(400, "InvalidArgument", "max-keys must be a whole number");
  std::string prefix = c.Query("prefix"), delimiter = c.Query("delimiter");
  ObjectPage page = store_.List(c.bucket, prefix, c.Query("marker"), delimiter, *max);
  auto contents = nlohmann::json::array();
  for (const auto& [key, obj] : page.contents) {
    const ObjectMeta& m = obj.meta;
    auto meta = nlohmann::json::object();
    for (const auto& [name, value] : m.user_meta) meta[BareName(name)] = value;
    contents.push_back({{"Key", key},
                        {"MimeType", m.content_type},
                        {"LastModified", m.mtime},
                        {"CreateTime", m.ctime},
                        {"Etag", m.etag},
                        {"Size", std::to_string(obj.blob->size())},
                        {"StorageClass", m.storage_class},
                        {"UserMeta", meta}});
  }
  auto prefixes = nlohmann::json::array();
  for (const auto& p : page.common_prefixes) prefixes.push_back({{"Prefix", p}});
  return JsonReply({{"Name", c.bucket},
                    {"Prefix", prefix},
                    {"MaxKeys", std::to_string(*max)},
                    {"Delimiter", delimiter},
                    {"IsTruncated", page.truncated},
                    {"NextMarker", page.next_marker},
                    {"Contents", contents},
                    {"CommonPrefixes", prefixes}});
}

HttpResponse StoreApi::StartUpload(Call& c) {
  auto meta = MetaOf(c.req);
  if (meta.refusal) return c.Error(meta.refusal);
  c.ex.DiscardBody();
  auto started = uploads_.Start(c.bucket, c.key, std::move(meta.value));
  if (started.refusal) return c.Error(started.refusal);
  return JsonReply({{"Bucket", c.bucket},
                    {"Key", c.key},
                    {"UploadId", started.value.upload_id},
                    {"BlkSize", started.value.blk_size}});
}

HttpResponse StoreApi::UploadPart(Call& c) {
  std::string id = c.Query("uploadId");
  auto number = ParseDecimal(c.Query("partNumber"));
  if (!number) return c.Error(400, "InvalidArgument", "partNumber must be a whole number");
  int64_t part = static_cast<int64_t>(std::min<uint64_t>(*number, INT64_MAX));
  if (Refusal r = uploads_.CheckPart(id, c.bucket, c.key, part, c.req.content_length)) {
    return c.Error(r);
  }
  auto body = ReceiveBody(store_, c);
  if (body.refusal) return c.Error(body.refusal);
  auto added =
      uploads_.AddPart(id, c.bucket, c.key, part, body.value.blob, std::move(body.value.digests));
  if (added.refusal) return c.Error(added.refusal);
  HttpResponse r;
  r.headers.emplace_back("Etag", Quoted(added.value));
  return r;
}

HttpResponse StoreApi::FinishUpload(Call& c) {
  auto body = c.ex.ReadBodyText(16 << 20);
  if (!body.ok()) return c.Error(400, "InvalidRequest", body.err.message());
  auto done = uploads_.Finish(c.Query("uploadId"), c.bucket, c.key, body.value);
  if (done.refusal) return c.Error(done.refusal);
  HttpResponse r = JsonReply({{"Key", c.key}, {"Etag", done.value.etag}});
  r.headers.emplace_back("Etag", Quoted(done.value.etag));
  return r;
}

HttpResponse StoreApi::AbortUpload(Call& c) {
  if (Refusal r = uploads_.Abort(c.Query("uploadId"), c.bucket, c.key)) return c.Error(r);
  return StatusReply(204);
}

}  // namespace veskfs::store
