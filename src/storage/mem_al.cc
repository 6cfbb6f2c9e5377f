#include "storage/mem_al.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include "common/logger.h"
#include "storage/head_reply.h"
#include "storage/http_date.h"
#include "storage/listing.h"
#include "storage/meta.h"
#include "zorb/header.h"
#include "zorb/status.h"

namespace veskfs {

namespace {

constexpr size_t kEtagBlock = 4194304;

std::string Base64Url(const unsigned char* bytes, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A download body over a copy of the bytes asked for.
class MemBody final : public ReadCloser {
 public:
  MemBody(std::string bytes, std::shared_ptr<std::atomic<int64_t>> open)
      : bytes_(std::move(bytes)), open_(std::move(open)) {
    open_->fetch_add(1);
  }
  ~MemBody() override { Close(); }
  Result<size_t> Read(char* dst, size_t n) override {
    if (closed_) return {0, Error::New("http: read on closed response body")};
    size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, dst);
    pos_ += k;
    return {k, {}};
  }
  void Close() override {
    if (!closed_) open_->fetch_sub(1);
    closed_ = true;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::shared_ptr<std::atomic<int64_t>> open_;
};

}  // namespace

std::string_view AlOpName(AlOp op) {
  static constexpr std::array<std::string_view, kAlOpCount> kNames = {
      "deleteBlob",   "getBlob",     "headFile",  "init",       "initMPut",
      "listFileTree", "listObjects", "mputAbort", "mputFinish", "mputUpload",
      "putBlob",      "rename",      "restore"};
  return kNames[static_cast<size_t>(op)];
}

std::string WholeObjectEtag(std::string_view content) {
  unsigned char buf[4 + SHA_DIGEST_LENGTH] = {1, 0, 0, 0};
  SHA1(reinterpret_cast<const unsigned char*>(content.data()), content.size(), buf + 4);
  return Base64Url(buf, sizeof buf);
}

// The store's ETag of a whole object: the block count (little-endian) and the SHA-1 of its
// one block, or of its blocks' digests one after the other.
std::string ObjectEtag(std::string_view content) {
  std::string digests;
  do {
    std::string_view block = content.substr(0, kEtagBlock);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(block.data()), block.size(), d);
    digests.append(reinterpret_cast<const char*>(d), sizeof d);
    content.remove_prefix(block.size());
  } while (!content.empty());
  const uint32_t count = static_cast<uint32_t>(digests.size() / SHA_DIGEST_LENGTH);
  unsigned char buf[4 + SHA_DIGEST_LENGTH];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<unsigned char>(count >> (8 * i));
  if (count == 1) {
    std::copy(digests.begin(), digests.end(), buf + 4);
  } else {
    SHA1(reinterpret_cast<const unsigned char*>(digests.data()), digests.size(), buf + 4);
  }
  return Base64Url(buf, sizeof buf);
}

std::vector<std::string> PartEtags(std::string_view content) {
  std::vector<std::string> out;
  do {
    std::string_view block = content.substr(0, kEtagBlock);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
    out.push_back(Base64Url(digest, sizeof digest));
    content.remove_prefix(block.size());
  } while (!content.empty());
  return out;
}

struct MemAl::Upload {
  std::string id;
  std::string key;
  std::string storage_class;
  std::map<int64_t, std::string> parts;
};

MemAl::MemAl() : MemAl(Options{}) {}
MemAl::MemAl(Options options)
    : options_(std::move(options)), openBodies_(std::make_shared<std::atomic<int64_t>>(0)) {}
MemAl::~MemAl() = default;

Error MemAl::Enter(AlOp op) {
  size_t i = static_cast<size_t>(op);
  uint64_t n = calls_[i].fetch_add(1) + 1;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = hooks_[i];
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lock(mu_);
  for (const Fault& f : faults_) {
    if (f.op == op && n >= f.first && (f.last == 0 || n <= f.last)) return f.err;
  }
  return {};
}

bool MemAl::ForbiddenLocked(const std::string& key) const {
  return std::any_of(forbidden_.begin(), forbidden_.end(),
                     [&](const std::string& p) { return key.starts_with(p); });
}

TimePoint MemAl::NowLocked() const {
  TimePoint t = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::shared_ptr<MemAl::Upload> MemAl::UploadOf(const std::shared_ptr<MPutStat>& stat) const {
  const auto* up = stat ? std::any_cast<std::shared_ptr<Upload>>(&stat->stat) : nullptr;
  VESKFS_ASSERT(up != nullptr && *up != nullptr, "error type");
  return *up;
}

Error MemAl::init(const StorageConfig& config) {
  if (Error e = Enter(AlOp::init)) return e;
  std::lock_guard<std::mutex> lock(mu_);
  config_ = config;
  return {};
}

Result<HeadFileReply> MemAl::headFile(HeadFileRequest& req) {
  if (Error e = Enter(AlOp::headFile)) return {{}, e};
  zorb::Header headers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ForbiddenLocked(req.key)) return {{}, SysError(EPERM)};
    auto it = objects_.find(req.key);
    if (it == objects_.end()) return {{}, ErrENOENT};
    const Object& o = it->second;
    headers.Set("Content-Length", std::to_string(o.data.size()));
    headers.Set("Last-Modified", FormatHttpDate(o.mtime));
    headers.Set(kHeaderCreateTime, FormatHttpDate(o.ctime));
    headers.Set(kHeaderStorageClass, o.storage_class);
    headers.Set("Etag", "\"" + ObjectEtag(o.data) + "\"");
    for (const auto& [name, value] : o.meta) {
      headers.Set(std::string(kMetaHeaderPrefix) + name, value);
    }
  }
  return head_reply(req.key, headers);
}

Result<GetBlobReply> MemAl::getBlob(GetBlobRequest& req) {
  if (Error e = Enter(AlOp::getBlob)) return {{}, e};
  std::string bytes;
  GetBlobReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ForbiddenLocked(req.key)) return {{}, SysError(EPERM)};
    auto it = objects_.find(req.key);
    if (it == objects_.end()) return {{}, ErrENOENT};
    const std::string& data = it->second.data;
    reply.etag = ObjectEtag(data);
    reply.total = static_cast<int64_t>(data.size());
    if (req.length <= 0) {
      bytes = data;  // "bytes=a-b" with b < a is no valid range: the whole object
    } else if (req.offset >= data.size()) {
      return {{}, zorb::StatusError(416)};
    } else {
      bytes = data.substr(req.offset, static_cast<uint64_t>(req.length));
    }
    if (bodyLimit_ && bytes.size() > *bodyLimit_) bytes.resize(*bodyLimit_);
  }
  reply.body = std::make_unique<MemBody>(std::move(bytes), openBodies_);
  return {std::move(reply), {}};
}

Result<PutBlobReply> MemAl::putBlob(PutBlobRequest& req) {
  if (Error e = Enter(AlOp::putBlob)) return {{}, e};
  if (req.key.empty()) return {{}, Error::New("keyName cannot be empty")};
  std::string data;
  if (req.buf != nullptr) {
    Result<std::string> body = ReadAll(*req.buf);
    if (!body.ok()) return {{}, body.err};
    data = std::move(body.value);
  }
  Object obj;
  std::string copySource, directive, storageClass;
  for (const auto& [k, v] : req.metaData) {
    std::string name = zorb::CanonicalHeaderKey(k);
    if (name.starts_with(kMetaHeaderPrefix)) {
      obj.meta[Lower(name.substr(kMetaHeaderPrefix.size()))] = v;
    } else if (name == kHeaderCopySource) {
      copySource = v;
    } else if (name == kHeaderMetadataDirective) {
      directive = v;
    } else if (name == kHeaderStorageClass) {
      storageClass = v;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.key)) return {{}, zorb::StatusError(403)};
  if (!copySource.empty()) {
    std::string bucketPart = "/" + options_.bucket + "/";
    if (!copySource.starts_with(bucketPart)) return {{}, zorb::StatusError(400)};
    std::string src = copySource.substr(bucketPart.size());
    if (ForbiddenLocked(src)) return {{}, zorb::StatusError(403)};
    auto it = objects_.find(src);
    if (it == objects_.end()) return {{}, zorb::StatusError(404)};
    data = it->second.data;
    if (directive != "REPLACE") obj.meta = it->second.meta;
  }
  if (storageClass.empty()) storageClass = config_.storage_class;
  obj.storage_class = storageClass.empty() ? "STANDARD" : storageClass;
  obj.mtime = obj.ctime = NowLocked();
  obj.data = std::move(data);
  std::string etag = WholeObjectEtag(obj.data);
  objects_.insert_or_assign(req.key, std::move(obj));
  return {PutBlobReply{std::move(etag)}, {}};
}

Result<DeleteBlobReply> MemAl::deleteBlob(DeleteBlobRequest& req) {
  if (Error e = Enter(AlOp::deleteBlob)) return {{}, e};
  std::lock_guard<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.key)) return {{}, SysError(EPERM)};
  if (objects_.erase(req.key) == 0) return {{}, ErrENOENT};
  return {};
}

Result<RenameReply> MemAl::rename(RenameRequest& req) {
  if (Error e = Enter(AlOp::rename)) return {{}, e};
  std::lock_guard<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.src) || ForbiddenLocked(req.dst)) return {{}, zorb::StatusError(403)};
  auto it = objects_.find(req.src);
  if (it == objects_.end()) return {};  // the backend takes the store's 404 as success
  if (req.src == req.dst) return {};
  Object moved = std::move(it->second);
  objects_.erase(it);
  objects_.insert_or_assign(req.dst, std::move(moved));
  return {};
}

Result<RestoreReply> MemAl::restore(RestoreRequest& req) {
  if (Error e = Enter(AlOp::restore)) return {{}, e};
  std::lock_guard<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.name)) return {{}, SysError(EPERM)};
  auto it = objects_.find(req.name);
  if (it == objects_.end()) return {{}, ErrENOENT};
  it->second.restored = true;
  return {};
}

Result<InitMPutReply> MemAl::initMPut(InitMPutRequest& req) {
  if (Error e = Enter(AlOp::initMPut)) return {{}, e};
  std::lock_guard<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.key)) return {{}, zorb::StatusError(403)};
  auto up = std::make_shared<Upload>();
  up->id = "mem-upload-" + std::to_string(nextUpload_++);
  up->key = req.key;
  up->storage_class = config_.storage_class.empty() ? "STANDARD" : config_.storage_class;
  uploads_[up->id] = up;
  auto stat = std::make_shared<MPutStat>();
  stat->partSize = options_.partSize;
  stat->mputId = up->id;
  stat->stat = up;
  return {InitMPutReply{std::move(stat)}, {}};
}

Result<MPutUploadReply> MemAl::mputUpload(MPutUploadRequest& req) {
  if (Error e = Enter(AlOp::mputUpload)) return {{}, e};
  std::shared_ptr<Upload> up = UploadOf(req.stat);
  if (!req.data) return {{}, Error::Format("mput id={} part={} is nil", up->id, req.partNo)};
  Result<MPutUploadReply> out;
  if (!req.data->isLast && static_cast<int64_t>(req.data->buffer.size()) < req.stat->partSize) {
    out.value.partSizeErr = true;
    return out;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!uploads_.contains(up->id)) return {{}, zorb::StatusError(404)};
  if (ForbiddenLocked(up->key)) return {{}, zorb::StatusError(403)};
  up->parts[req.partNo] = std::string(req.data->buffer);
  out.value.etags = PartEtags(req.data->buffer);
  return out;
}

Result<MPutFinishReply> MemAl::mputFinish(MPutFinishRequest& req) {
  if (Error e = Enter(AlOp::mputFinish)) return {{}, e};
  if (!req.stat || !req.stat->stat.has_value()) return {{}, Error::New("mput not init")};
  std::shared_ptr<Upload> up = UploadOf(req.stat);
  std::lock_guard<std::mutex> lock(mu_);
  if (!uploads_.contains(up->id)) return {{}, zorb::StatusError(404)};
  if (ForbiddenLocked(up->key)) return {{}, zorb::StatusError(403)};
  Object obj;
  const int64_t n = static_cast<int64_t>(up->parts.size());
  for (int64_t i = 0; i < n; ++i) {
    auto it = up->parts.find(i);
    if (it == up->parts.end()) return {{}, zorb::StatusError(400)};  // a gap in the part list
    obj.data += it->second;
  }
  obj.storage_class = up->storage_class;
  obj.mtime = obj.ctime = NowLocked();
  objects_.insert_or_assign(up->key, std::move(obj));
  uploads_.erase(up->id);
  return {};
}

Result<MPutAbortReply> MemAl::mputAbort(MPutAbortRequest& req) {
  if (Error e = Enter(AlOp::mputAbort)) return {{}, e};
  std::shared_ptr<Upload> up = UploadOf(req.stat);
  std::lock_guard<std::mutex> lock(mu_);
  if (uploads_.erase(up->id) == 0) return {{}, zorb::StatusError(404)};
  return {};
}

// The store's two listing calls over the sorted key map; mu_ held by the caller.
struct MemAl::Pages {
  const MemAl& al;

  zorb::FileListResponse FileList(const std::string& prefix, const std::string& marker,
                                  uint32_t max) const {
    if (max == 0) max = kFileListDefaultMax;
    zorb::FileListResponse page;
    auto it = al.objects_.lower_bound(std::max(prefix, marker));
    if (it != al.objects_.end() && it->first == marker) ++it;
    for (; it != al.objects_.end() && it->first.starts_with(prefix); ++it) {
      if (page.DataSet.size() == max) {
        page.NextMarker = page.DataSet.back().FileName;
        break;
      }
      zorb::FileDataSet e;
      e.FileName = it->first;
      e.Size = static_cast<int64_t>(it->second.data.size());
      e.CreateTime = UnixSeconds(it->second.ctime);
      e.ModifyTime = UnixSeconds(it->second.mtime);
      e.StorageClass = it->second.storage_class;
      page.DataSet.push_back(std::move(e));
    }
    return page;
  }

  // Keys and common prefixes count alike towards max; a common prefix at or before the
  // marker is not repeated.
  zorb::ListObjectsResponse ObjectList(const std::string& prefix, const std::string& marker,
                                       const std::string& delimiter, uint32_t max) const {
    if (max == 0) max = kObjectListDefaultMax;
    zorb::ListObjectsResponse page;
    std::string last;
    uint32_t count = 0;
    for (auto it = al.objects_.lower_bound(prefix);
         it != al.objects_.end() && it->first.starts_with(prefix); ++it) {
      const std::string& key = it->first;
      std::string cp;
      if (!delimiter.empty()) {
        size_t pos = key.find(delimiter, prefix.size());
        if (pos != std::string::npos) cp = key.substr(0, pos + delimiter.size());
      }
      const std::string& entry = cp.empty() ? key : cp;
      if (!marker.empty() && entry <= marker) continue;
      if (!cp.empty() && cp == last) continue;
      if (count == max) {
        page.IsTruncated = true;
        page.NextMarker = last;
        break;
      }
      ++count;
      last = entry;
      if (!cp.empty()) {
        page.CommonPrefixes.push_back({cp});
        continue;
      }
      const Object& o = it->second;
      zorb::ObjectInfo e;
      e.Key = key;
      e.LastModified = UnixSeconds(o.mtime);
      e.CreateTime = UnixSeconds(o.ctime);
      e.Size = std::to_string(o.data.size());
      e.StorageClass = o.storage_class;
      e.UserMeta = o.meta;
      page.Contents.push_back(std::move(e));
    }
    return page;
  }
};

Result<ListObjectsReply> MemAl::listObjects(ListObjectsRequest& req) {
  if (Error e = Enter(AlOp::listObjects)) return {{}, e};
  std::unique_lock<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.prefix)) return {{}, zorb::StatusError(403)};
  bool fileList =
      req.listBackend ? *req.listBackend == ListBackend::FileList : config_.enable_get_file_list;
  Pages pages{*this};
  if (fileList) {
    zorb::FileListResponse page = pages.FileList(req.prefix, req.marker, req.max);
    lock.unlock();
    return {convert_file_list(req, std::move(page)), {}};
  }
  zorb::ListObjectsResponse page = pages.ObjectList(req.prefix, req.marker, req.delimiter, req.max);
  lock.unlock();
  return convert_object_list(req, std::move(page));
}

Result<ListFileTreeResp> MemAl::listFileTree(ListFileTreeRequest& req) {
  if (Error e = Enter(AlOp::listFileTree)) return {{}, e};
  std::unique_lock<std::mutex> lock(mu_);
  if (ForbiddenLocked(req.prefix)) return {{}, zorb::StatusError(403)};
  Pages pages{*this};
  if (config_.enable_get_file_list) {
    zorb::FileListResponse page = pages.FileList(req.prefix, req.marker, req.max);
    lock.unlock();
    return {convert_file_list_tree(req.prefix, std::move(page)), {}};
  }
  zorb::ListObjectsResponse page = pages.ObjectList(req.prefix, req.marker, "/", req.max);
  lock.unlock();
  return convert_object_list_tree(req.prefix, std::move(page));
}

void MemAl::Put(const std::string& key, std::string data, std::map<std::string, std::string> meta) {
  std::lock_guard<std::mutex> lock(mu_);
  Object obj;
  obj.data = std::move(data);
  obj.meta = std::move(meta);
  obj.mtime = obj.ctime = NowLocked();
  objects_.insert_or_assign(key, std::move(obj));
}

std::optional<MemAl::Object> MemAl::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

bool MemAl::Contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return objects_.contains(key);
}

std::vector<std::string> MemAl::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : objects_) keys.push_back(k);
  return keys;
}

void MemAl::SetStorageClass(const std::string& key, std::string storage_class) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  if (it != objects_.end()) it->second.storage_class = std::move(storage_class);
}

void MemAl::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(key);
}

size_t MemAl::OpenUploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_.size();
}

int64_t MemAl::OpenBodies() const { return openBodies_->load(); }

uint64_t MemAl::Calls(AlOp op) const { return calls_[static_cast<size_t>(op)].load(); }

void MemAl::ResetCalls() {
  for (auto& c : calls_) c.store(0);
}

void MemAl::FailCall(AlOp op, uint64_t nth, Error err, uint64_t times) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back({op, nth, times == 0 ? 0 : nth + times - 1, std::move(err)});
}

void MemAl::ClearFailures() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void MemAl::SetHook(AlOp op, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_[static_cast<size_t>(op)] = std::move(fn);
}

void MemAl::Forbid(std::string keyPrefix) {
  std::lock_guard<std::mutex> lock(mu_);
  forbidden_.push_back(std::move(keyPrefix));
}

void MemAl::SetBodyLimit(std::optional<size_t> limit) {
  std::lock_guard<std::mutex> lock(mu_);
  bodyLimit_ = limit;
}

void MemAl::SetClock(std::function<TimePoint()> now) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(now);
}

StorageConfig MemAl::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

}  // namespace veskfs
