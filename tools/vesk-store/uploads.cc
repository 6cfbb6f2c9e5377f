#include "uploads.h"

namespace veskfs::store {
namespace {

constexpr int64_t kMaxPartNumber = 100000;

// The 4 MiB block digests of a blob's bytes, read back (parts not cut at block boundaries).
Result<std::vector<Sha1Digest>> Rehash(const Blob& blob) {
  BlockHasher hasher;
  auto reader = blob.NewReader();
  for (uint64_t off = 0; off < blob.size();) {
    auto r = reader->Read(off, 1 << 20);
    if (!r.ok()) return {{}, r.err};
    if (r.value.empty()) return {{}, Error::New("blob ended early")};
    hasher.Update(r.value.data(), r.value.size());
    off += r.value.size();
  }
  return {hasher.Finish(), {}};
}

}  // namespace

Outcome<Uploads::Started> Uploads::Start(const std::string& bucket, const std::string& key,
                                         ObjectMeta meta) {
  Started s{RandomHex(16), blk_size_};
  std::lock_guard lock(mu_);
  uploads_[s.upload_id] = Upload{bucket, key, std::move(meta), blk_size_, {}};
  return {s, {}};
}

const Uploads::Upload* Uploads::FindLocked(const std::string& upload_id, const std::string& bucket,
                                           const std::string& key, Refusal* refusal) const {
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    *refusal = {404, "NoSuchUpload", fmt::format("no upload {} for {}", upload_id, key)};
    return nullptr;
  }
  return &it->second;
}

Refusal Uploads::CheckPart(const std::string& upload_id, const std::string& bucket,
                           const std::string& key, int64_t part, uint64_t size) const {
  Refusal refusal;
  std::lock_guard lock(mu_);
  const Upload* u = FindLocked(upload_id, bucket, key, &refusal);
  if (u == nullptr) return refusal;
  if (part < 0 || part > kMaxPartNumber) {
    return {400, "InvalidArgument", fmt::format("part number {} out of range", part)};
  }
  if (size == 0) return {400, "EntityTooSmall", "a part needs at least one byte"};
  if (size > u->blk_size) {
    return {400, "EntityTooLarge",
            fmt::format("part of {} bytes exceeds BlkSize {}", size, u->blk_size)};
  }
  return {};
}

Outcome<std::string> Uploads::AddPart(const std::string& upload_id, const std::string& bucket,
                                      const std::string& key, int64_t part,
                                      std::shared_ptr<const Blob> blob,
                                      std::vector<Sha1Digest> digests) {
  std::string etags = PartEtagList(digests);
  std::lock_guard lock(mu_);
  Refusal refusal;
  if (FindLocked(upload_id, bucket, key, &refusal) == nullptr) return {{}, refusal};
  uploads_[upload_id].parts[part] = Part{std::move(blob), std::move(digests)};
  return {etags, {}};
}

Outcome<ObjectMeta> Uploads::Finish(const std::string& upload_id, const std::string& bucket,
                                    const std::string& key, std::string_view etags) {
  Upload done;
  {
    std::lock_guard lock(mu_);
    Refusal refusal;
    const Upload* u = FindLocked(upload_id, bucket, key, &refusal);
    if (u == nullptr) return {{}, refusal};
    if (u->parts.empty()) return {{}, {400, "InvalidPart", "the upload has no parts"}};
    std::string expected;
    int64_t number = 0;
    for (const auto& [n, p] : u->parts) {
      if (n != number) {
        return {{}, {400, "InvalidPart", fmt::format("part {} is missing", number)}};
      }
      bool last = n == u->parts.rbegin()->first;
      if (!last && p.blob->size() != u->blk_size) {
        return {{},
                {400, "InvalidPart",
                 fmt::format("part {} holds {} bytes, not BlkSize {}", n, p.blob->size(),
                             u->blk_size)}};
      }
      if (!expected.empty()) expected += ',';
      expected += PartEtagList(p.digests);
      ++number;
    }
    if (etags != expected) {
      return {{}, {400, "InvalidPart", "the part ETags do not match the parts received"}};
    }
    done = std::move(uploads_[upload_id]);
    uploads_.erase(upload_id);
  }
  std::vector<std::shared_ptr<const Blob>> blobs;
  std::vector<Sha1Digest> digests;
  for (auto& [n, p] : done.parts) {
    blobs.push_back(p.blob);
    digests.insert(digests.end(), p.digests.begin(), p.digests.end());
  }
  auto whole = store_.blobs().Concat(blobs);
  if (!whole.ok()) return {{}, InternalError(whole.err)};
  if (done.blk_size % kEtagBlockSize != 0) {
    auto r = Rehash(*whole.value);
    if (!r.ok()) return {{}, InternalError(r.err)};
    digests = std::move(r.value);
  }
  done.meta.etag = ObjectEtag(digests);
  return store_.Put(bucket, key, std::move(done.meta), std::move(whole.value));
}

Refusal Uploads::Abort(const std::string& upload_id, const std::string& bucket,
                       const std::string& key) {
  std::lock_guard lock(mu_);
  Refusal refusal;
  if (FindLocked(upload_id, bucket, key, &refusal) == nullptr) return refusal;
  uploads_.erase(upload_id);
  return {};
}

}  // namespace veskfs::store
