#include "store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>

#include "log.h"
#include "wire.h"

namespace veskfs::store {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The smallest text above every text that begins with `prefix`; empty when there is none.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Record files are ASCII JSON: keys and header values may hold any byte, so they are written
// percent-escaped.
std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) { return PercentDecode(s, false).value_or(s); }

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

Error MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::Format("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

struct Entry {
  StoredObject obj;
  uint64_t seq = 0;  // its record file; 0 in memory
};

nlohmann::json RecordOf(const std::string& key, const StoredObject& obj) {
  const ObjectMeta& m = obj.meta;
  nlohmann::json j{{"key", Escape(key)},
                   {"data", FileBlobs::NameOf(*obj.blob)},
                   {"content_type", Escape(m.content_type)},
                   {"storage_class", m.storage_class},
                   {"archived", m.archived},
                   {"etag", m.etag},
                   {"mtime", m.mtime},
                   {"ctime", m.ctime},
                   {"meta", nlohmann::json::object()}};
  for (const auto& [name, value] : m.user_meta) j["meta"][Escape(name)] = Escape(value);
  return j;
}

// Data files are named by hexadecimal digits only; a record naming anything else is not
// followed (its name could point outside the data directory).
bool IsDataName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The metadata of a record; throws nlohmann's exceptions on a malformed one.
ObjectMeta MetaOfRecord(const nlohmann::json& j) {
  ObjectMeta m;
  m.content_type = Unescape(j.value("content_type", ""));
  m.storage_class = j.value("storage_class", "STANDARD");
  m.archived = j.value("archived", false);
  m.etag = j.value("etag", "");
  m.mtime = j.value("mtime", int64_t{0});
  m.ctime = j.value("ctime", int64_t{0});
  const nlohmann::json meta = j.value("meta", nlohmann::json::object());
  for (const auto& [name, value] : meta.items()) {
    m.user_meta[Unescape(name)] = Unescape(value.get<std::string>());
  }
  return m;
}

bool ReadRecord(const std::string& path, Entry* e, std::string* key, std::string* data) {
  try {
    std::ifstream in(path, std::ios::binary);
    nlohmann::json j = nlohmann::json::parse(in);
    e->seq = j.at("seq").get<uint64_t>();
    *key = Unescape(j.at("key").get<std::string>());
    *data = j.at("data").get<std::string>();
    e->obj.meta = MetaOfRecord(j);
  } catch (const std::exception& ex) {
    STORE_WARN("skipping unreadable record {}: {}", path, ex.what());
    return false;
  }
  if (!IsDataName(*data)) {
    STORE_WARN("skipping record {}: bad data file name", path);
    return false;
  }
  return true;
}

}  // namespace

Refusal NoSuchKey(std::string_view key) {
  return {404, "NoSuchKey", fmt::format("no object {}", key)};
}

Refusal InternalError(const Error& err) { return {500, "InternalError", err.message()}; }

struct Store::Bucket {
  mutable std::shared_mutex mu;
  std::map<std::string, Entry> objects;  // guarded by mu
};

// One JSON record file per object version under <dir>/objects/<bucket>/<seq>.json; the data
// under <dir>/data. A new record is written whole (temporary file, then rename) before the
// old one goes, so a crash leaves at worst two records of a key: the higher sequence wins.
class Store::Records {
 public:
  Records(std::string dir, FileBlobs* blobs) : dir_(std::move(dir)), blobs_(blobs) {}

  Result<uint64_t> Save(std::string_view bucket, const std::string& key, const StoredObject& obj) {
    uint64_t seq = next_seq_++;
    nlohmann::json j = RecordOf(key, obj);
    j["seq"] = seq;
    std::string name = fmt::format("{:016x}.json", seq);
    std::string tmp = dir_ + "/tmp/" + name;
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << j.dump();
      if (!out.good()) return {0, Error::Format("write {}", tmp)};
    }
    std::string path = BucketDir(bucket) + "/" + name;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      unlink(tmp.c_str());
      return {0, Error::Format("rename {}: {}", path, std::strerror(errno))};
    }
    return {seq, {}};
  }

  void Remove(std::string_view bucket, uint64_t seq) {
    if (seq != 0) unlink(fmt::format("{}/{:016x}.json", BucketDir(bucket), seq).c_str());
  }

  // Loads every record; fills the index of the buckets served and drops data files that no
  // record of any bucket (served or not) refers to.
  Error Load(const std::map<std::string, std::unique_ptr<Bucket>, std::less<>>& served) {
    for (const char* sub : {"/objects", "/tmp"}) {
      if (Error e = MakeDir(dir_ + sub)) return e;
    }
    for (const auto& name : DirEntries(dir_ + "/tmp")) unlink((dir_ + "/tmp/" + name).c_str());
    for (const auto& [bucket, _] : served) {
      if (Error e = MakeDir(BucketDir(bucket))) return e;
    }
    std::vector<std::string> keep;
    std::map<std::string, std::shared_ptr<const Blob>> adopted;
    uint64_t max_seq = 0;
    for (const auto& bucket : DirEntries(dir_ + "/objects")) {
      auto it = served.find(bucket);
      Bucket* b = it == served.end() ? nullptr : it->second.get();
      for (const auto& file : DirEntries(BucketDir(bucket))) {
        std::string path = BucketDir(bucket) + "/" + file;
        Entry e;
        std::string key, data;
        if (!ReadRecord(path, &e, &key, &data)) continue;
        max_seq = std::max(max_seq, e.seq);
        keep.push_back(data);
        if (b == nullptr) continue;
        auto& blob = adopted[data];
        if (!blob) {
          auto a = blobs_->Adopt(data);
          if (!a.ok()) {
            STORE_WARN("skipping record {}: {}", path, a.err);
            continue;
          }
          blob = a.value;
        }
        e.obj.blob = blob;
        auto [pos, inserted] = b->objects.try_emplace(key, e);
        if (!inserted) {  // two records of one key: a crash between write and removal
          Entry& loser = pos->second.seq < e.seq ? pos->second : e;
          Remove(bucket, loser.seq);
          if (pos->second.seq < e.seq) pos->second = e;
        }
      }
    }
    next_seq_ = max_seq + 1;
    blobs_->Sweep(keep);
    return {};
  }

 private:
  std::string BucketDir(std::string_view bucket) const {
    return fmt::format("{}/objects/{}", dir_, bucket);
  }

  const std::string dir_;
  FileBlobs* const blobs_;
  std::atomic<uint64_t> next_seq_{1};
};

Store::Store(std::unique_ptr<BlobFactory> blobs, std::unique_ptr<Records> records)
    : blobs_(std::move(blobs)), records_(std::move(records)) {}

Store::~Store() {
  // Stopping is not deleting: dropping the index must leave the data files in place.
  if (auto* files = dynamic_cast<FileBlobs*>(blobs_.get())) files->KeepFiles();
  buckets_.clear();
}

std::unique_ptr<Store> Store::InMemory(const std::vector<std::string>& buckets) {
  std::unique_ptr<Store> s(new Store(NewMemoryBlobs(), nullptr));
  for (const auto& b : buckets) s->buckets_[b] = std::make_unique<Bucket>();
  return s;
}

Result<std::unique_ptr<Store>> Store::OnDisk(const std::string& dir,
                                             const std::vector<std::string>& buckets) {
  if (Error e = MakeDir(dir)) return {nullptr, e};
  auto files = FileBlobs::Open(dir + "/data");
  if (!files.ok()) return {nullptr, files.err};
  FileBlobs* raw = files.value.get();
  std::unique_ptr<Store> s(new Store(std::move(files.value), std::make_unique<Records>(dir, raw)));
  for (const auto& b : buckets) s->buckets_[b] = std::make_unique<Bucket>();
  if (Error e = s->records_->Load(s->buckets_)) return {nullptr, e};
  return {std::move(s), {}};
}

bool Store::HasBucket(std::string_view bucket) const { return Find(bucket) != nullptr; }

Store::Bucket* Store::Find(std::string_view bucket) const {
  auto it = buckets_.find(bucket);
  return it == buckets_.end() ? nullptr : it->second.get();
}

Error Store::Save(std::string_view bucket, const std::string& key, StoredObject& obj,
                  uint64_t* seq) {
  *seq = 0;
  if (!records_) return {};
  auto r = records_->Save(bucket, key, obj);
  *seq = r.value;
  return r.err;
}

Outcome<StoredObject> Store::Get(std::string_view bucket, std::string_view key) const {
  Bucket* b = Find(bucket);
  std::shared_lock lock(b->mu);
  auto it = b->objects.find(std::string(key));
  if (it == b->objects.end()) return {{}, NoSuchKey(key)};
  return {it->second.obj, {}};
}

Outcome<ObjectMeta> Store::Put(std::string_view bucket, const std::string& key, ObjectMeta meta,
                               std::shared_ptr<const Blob> blob) {
  Bucket* b = Find(bucket);
  std::unique_lock lock(b->mu);
  auto it = b->objects.find(key);
  meta.mtime = Now();
  meta.ctime = it == b->objects.end() ? meta.mtime : it->second.obj.meta.ctime;
  Entry e{{std::move(meta), std::move(blob)}, 0};
  if (Error err = Save(bucket, key, e.obj, &e.seq)) return {{}, InternalError(err)};
  if (it != b->objects.end()) {
    if (records_) records_->Remove(bucket, it->second.seq);
    it->second = e;
  } else {
    b->objects.emplace(key, e);
  }
  return {e.obj.meta, {}};
}

Refusal Store::Delete(std::string_view bucket, const std::string& key) {
  Bucket* b = Find(bucket);
  std::unique_lock lock(b->mu);
  auto it = b->objects.find(key);
  if (it == b->objects.end()) return NoSuchKey(key);
  if (records_) records_->Remove(bucket, it->second.seq);
  b->objects.erase(it);
  return {};
}

Refusal Store::Rename(std::string_view bucket, const std::string& key, const std::string& new_key,
                      bool replace) {
  Bucket* b = Find(bucket);
  std::unique_lock lock(b->mu);
  auto src = b->objects.find(key);
  if (src == b->objects.end()) return NoSuchKey(key);
  if (key == new_key) return {};
  auto dst = b->objects.find(new_key);
  if (dst != b->objects.end() && !replace) {
    return {409, "KeyExists", fmt::format("{} exists and force is not true", new_key)};
  }
  Entry moved = src->second;
  if (Error err = Save(bucket, new_key, moved.obj, &moved.seq)) return InternalError(err);
  if (records_) {
    records_->Remove(bucket, src->second.seq);
    if (dst != b->objects.end()) records_->Remove(bucket, dst->second.seq);
  }
  b->objects.erase(src);
  b->objects[new_key] = moved;
  return {};
}

Refusal Store::Restore(std::string_view bucket, const std::string& key) {
  Bucket* b = Find(bucket);
  std::unique_lock lock(b->mu);
  auto it = b->objects.find(key);
  if (it == b->objects.end()) return NoSuchKey(key);
  if (!it->second.obj.meta.archived) {
    return {409, "ObjectReadable", fmt::format("{} is readable already", key)};
  }
  Entry restored = it->second;
  restored.obj.meta.archived = false;
  if (Error err = Save(bucket, key, restored.obj, &restored.seq)) return InternalError(err);
  if (records_) records_->Remove(bucket, it->second.seq);
  it->second = restored;
  return {};
}

ObjectPage Store::List(std::string_view bucket, const std::string& prefix,
                       const std::string& marker, const std::string& delimiter, size_t max) const {
  ObjectPage page;
  Bucket* b = Find(bucket);
  std::shared_lock lock(b->mu);
  auto it = marker < prefix ? b->objects.lower_bound(prefix) : b->objects.upper_bound(marker);
  auto under_prefix = [&](decltype(it) i) {
    return i != b->objects.end() && StartsWith(i->first, prefix);
  };
  std::string last;
  size_t count = 0;
  while (count < max && under_prefix(it)) {
    const std::string& key = it->first;
    size_t d = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
    if (d == std::string::npos) {
      page.contents.emplace_back(key, it->second.obj);
      last = key;
      ++count;
      ++it;
      continue;
    }
    std::string common = key.substr(0, d + delimiter.size());
    if (common != marker) {  // a page that ended on this prefix has listed it already
      page.common_prefixes.push_back(common);
      last = common;
      ++count;
    }
    std::string end = PrefixEnd(common);
    it = end.empty() ? b->objects.end() : b->objects.lower_bound(end);
  }
  page.truncated = under_prefix(it);
  if (page.truncated) page.next_marker = last;
  return page;
}

}  // namespace veskfs::store
