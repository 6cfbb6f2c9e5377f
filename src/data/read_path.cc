#include "data/read_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "common/readahead.h"
#include "data/blob.h"
#include "data/blob_set.h"
#include "data/buffer_head.h"
#include "data/cacher.h"
#include "data/error_slot.h"
#include "data/file_view.h"
#include "data/pending_read.h"
#include "data/read_answer.h"
#include "data/sizes.h"
#include "data/staging.h"
#include "storage/osal.h"

namespace veskfs {
namespace {

// The classification maps of this thread's current attempt. A thread runs one attempt at a
// time (under one file's blobMutex), so reuse is safe and the vectors stop growing.
ReadMaps& ScratchMaps() {
  thread_local ReadMaps maps;
  return maps;
}

// Reads a download body into buf's room, up to its capacity, until the body ends, and checks
// that it held exactly `want` bytes. A body that fills the buffer is probed for one more
// byte, since a longer body is not the range asked for either.
Error ReceiveBody(Reader& body, Buffer& buf, int64_t want) {
  size_t extra = 0;
  for (;;) {
    std::span<char> room = buf.room();
    char probe;
    char* into = room.empty() ? &probe : room.data();
    Result<size_t> got = body.Read(into, room.empty() ? 1 : room.size());
    if (!got.ok()) {
      LOG_ERROR("bhRead body error {}", got.err);
      return got.err;
    }
    if (got.value == 0) break;
    if (room.empty()) {
      extra = got.value;
      break;
    }
    buf.resize(buf.size() + got.value);
  }
  const size_t total = buf.size() + extra;
  if (total != static_cast<size_t>(want)) {
    LOG_ERROR("BufferRead need={}, get={}", want, total);
    return ErrEIO;
  }
  return {};
}

// Whether a reply comes from the version a handle opened; without a known version, any.
bool SameVersion(const ReadableFile::Version& v, const GetBlobReply& reply) {
  if (v.etag.empty()) return true;
  if (!reply.etag.empty() && reply.etag != v.etag) return false;
  return reply.total < 0 || static_cast<uint64_t>(reply.total) == v.size;
}

// A head that holds one whole block of an object of `total` bytes.
bool WholeBlock(const BufferHead& bh, int64_t total) {
  if ((bh.offset & (kReadSpan - 1)) != 0) return false;
  return bh.length == static_cast<int64_t>(kReadSpan) ||
         (total >= 0 && bh.end() == static_cast<uint64_t>(total));
}

Error Stale() { return SysError(ESTALE); }

// Ready heads of one file kept beyond what readers consumed: 64 MiB.
constexpr size_t kMaxReadyHeads = 16;

// The end-to-end check, once every block of the object has been hashed: the ETag of the
// digests must be the store's. A store ETag of another form has nothing to compare with.
Error CheckObject(BlobSet& bset, const std::string& path, const std::string& storeEtag,
                  int64_t total) {
  if (bset.verified || total <= 0 || storeEtag.empty()) return {};
  const int64_t blocks = (total - 1) / kEtagBlock + 1;
  if (static_cast<int64_t>(bset.digests.size()) < blocks) return {};
  std::vector<BlockDigest> all;
  all.reserve(static_cast<size_t>(blocks));
  for (int64_t i = 0; i < blocks; ++i) {
    auto it = bset.digests.find(i);
    if (it == bset.digests.end()) return {};
    all.push_back(it->second);
  }
  const std::string mine = objectEtag(all);
  if (mine == storeEtag || etagBlockCount(storeEtag) != static_cast<uint32_t>(blocks)) {
    bset.verified = true;
    return {};
  }
  LOG_ERROR(
      "{}: the bytes read do not match the store's ETag {} (they give {}), cached data "
      "dropped",
      path, storeEtag, mine);
  return ErrEIO;
}

// The heads of a set hold one version. A handle of that version reads them; a handle of the
// version the inode now knows (opened after a change) drops them; an older one is stale.
Error MatchVersion(Cacher& cacher, BlobSet& bset, const ReadableFile::Version& v,
                   const ReadableFile& file) {
  if (v.etag.empty() || bset.etag == v.etag) return {};
  if (bset.etag.empty()) {
    bset.etag = v.etag;
    return {};
  }
  if (v.etag != file.currentEtag()) return Stale();
  cacher.dropReadHeads(bset);
  bset.etag = v.etag;
  return {};
}

// The blob's own reference to one of its heads, for tasks and marks that outlive the lock.
std::shared_ptr<BufferHead> Held(const BufferHead& bh) { return bh.blob->data.at(bh.offset); }

// Ends a reader's pending marks; a head that is fully consumed and has no one else pending
// is cleared now, as its last reader would have done.
void ReleaseMarks(std::vector<std::shared_ptr<BufferHead>>& marks) {
  for (const auto& bh : marks) {
    --bh->pending_readers;
    if (bh->pending_readers == 0 && bh->attached() && bh->state == BufferHead::kReady &&
        bh->read_len == bh->length && bh->waitfor_read.empty()) {
      bh->clear();
    }
  }
  marks.clear();
}

// Holds the inode's `ref` for the length of a scope.
class RefHold {
 public:
  explicit RefHold(ReadableFile& f) : f_(f) { f_.get(); }
  ~RefHold() { f_.put(); }
  RefHold(const RefHold&) = delete;
  RefHold& operator=(const RefHold&) = delete;

 private:
  ReadableFile& f_;
};

// A failed cached read: a handle with a known version may have met a change (a range past
// the end of a shorter object), which one HEAD tells. The inode then takes the new version,
// for the next open, and the read fails with ESTALE with one warning. The read's error.
Error FailedRead(Cacher& cacher, ReadableFile& file, const ReadSource& src, const Error& err,
                 uint64_t offset, int64_t n) {
  const std::string& path = src.path;
  if (err.sys_errno() == ESTALE || !src.version.etag.empty()) {
    HeadFileRequest req{path};
    Result<HeadFileReply> head = cacher.osal()->headFile(req);
    const bool changed = head.ok() && (head.value.info.etag != src.version.etag ||
                                       head.value.info.size != src.version.size);
    if (changed) file.refreshAttrs(head.value.info);
    if (changed || err.sys_errno() == ESTALE) {
      LOG_WARN(
          "{}: the store holds another version than this handle opened (ETag {}, {} bytes; "
          "now {}); read fails with ESTALE",
          path, src.version.etag, src.version.size,
          head.ok() ? head.value.info.etag : std::string("unknown"));
      return Stale();
    }
  }
  LOG_ERROR("{} read error {} {}~{}", path, err, offset, n);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cacher: the cached read.

std::optional<Result<int64_t>> Cacher::readUnflushed(BlobSet& bset, uint64_t offset, int64_t length,
                                                     char* dst, const ReadSource& src) {
  // Written data of a small file not yet uploaded is only in the small-file buffer.
  if (bset.size() <= static_cast<uint64_t>(kMaxPutSize) && bset.is_dirty()) {
    if (dst) {
      const Buffer* buf = bset.put_buffer ? &bset.put_buffer->buffer : nullptr;
      const uint64_t held = buf ? buf->size() : 0;
      const size_t n = offset < held ? std::min<uint64_t>(length, held - offset) : 0;
      if (n > 0) std::memcpy(dst, buf->data() + offset, n);
      // Bytes below the size that no write reached read as zeros.
      std::memset(dst + n, 0, static_cast<size_t>(length) - n);
    }
    return Result<int64_t>{length, {}};
  }
  // A larger one being written has parts in flight or gone from memory, and the store still
  // holds the object it replaces (or none): reading that would give wrong bytes.
  if (bset.is_dirty()) {
    LOG_ERROR("{} read {}~{} refused: the file is being written and is larger than {}", src.path,
              offset, length, kMaxPutSize);
    return Result<int64_t>{0, ErrEIO};
  }
  return std::nullopt;
}

Result<int64_t> Cacher::fetch(BlobSet& bset, uint64_t offset, int64_t length,
                              std::unique_lock<std::mutex>& lock, const ReadSource& src) {
  if (auto r = readUnflushed(bset, offset, length, nullptr, src)) return *r;
  std::vector<std::shared_ptr<BufferHead>> marks;  // of the previous attempt
  for (;;) {
    Attempt a = readx(bset, offset, length, src, nullptr);
    ReleaseMarks(marks);
    if (a.err) return {0, a.err};
    if (a.n > 0) return {a.n, {}};
    VESKFS_ASSERT(a.wait != nullptr, "readx {}~{} neither read nor waits", offset, length);
    marks = std::move(a.marks);
    lock.unlock();
    Error err = a.wait->Wait();
    lock.lock();
    if (err) {
      ReleaseMarks(marks);
      LOG_ERROR("read return error {}", err);
      return {0, err};
    }
    // Other readers may have changed the heads meanwhile: try the whole read again.
  }
}

Result<int64_t> Cacher::readAnswered(BlobSet& bset, uint64_t offset, int64_t length,
                                     std::span<char> dst, std::unique_lock<std::mutex>& lock,
                                     const std::shared_ptr<ReadableFile>& file,
                                     const ReadSource& src, const ReadAnswer& answer) {
  if (auto r = readUnflushed(bset, offset, length, dst.data(), src)) return *r;
  PendingRead& r = answers_.take();
  file->get();  // given back by finish
  r.file = file;
  r.src = src;
  r.offset = offset;
  r.length = length;
  r.answer = answer;
  if (!attempt(r)) {
    lock.unlock();  // a download answers it
    return {kAnswered, {}};
  }
  lock.unlock();
  finish(r);
  return {kAnswered, {}};
}

bool Cacher::attempt(PendingRead& r) {
  r.fresh.clear();
  Attempt a = readx(getBlobSet(*r.src.file), r.offset, r.length, r.src, &r);
  ReleaseMarks(r.marks);
  std::swap(r.marks, r.fresh);
  if (a.err) {
    ReleaseMarks(r.marks);
    r.err = a.err;
    return true;
  }
  return !a.waits;
}

void Cacher::takeWaiting(BufferHead& bh, const Error& err, PendingRead*& done) {
  PendingRead* r = std::exchange(bh.requests, nullptr);
  while (r != nullptr) {
    PendingRead* next = std::exchange(r->next, nullptr);
    bool ready = true;
    if (err) {
      ReleaseMarks(r->marks);
      r->err = err;
    } else {
      ready = attempt(*r);  // may wait in another head's list now
    }
    if (ready) {
      r->next = done;
      done = r;
    }
    r = next;
  }
}

void Cacher::finish(PendingRead& r) {
  // The read is over but for its answer, which reads only pinned heads.
  r.file->put();
  if (r.err) {
    r.err = FailedRead(*this, *r.file, r.src, r.err, r.offset, r.length);
    r.answer.fail(r.err);
  } else {
    r.answer.bytes(r.pieces);
  }
  if (!r.pinned.empty() || !r.marks.empty()) {
    std::lock_guard<std::mutex> lock(r.src.file->fileData().blobMutex);
    unpin(r.pinned);
    ReleaseMarks(r.marks);
  }
  answers_.recycle(r);
}

void Cacher::unpin(std::vector<std::shared_ptr<BufferHead>>& pinned) {
  for (const auto& bh : pinned) {
    VESKFS_ASSERT(bh->pins > 0, "bh {} unpinned more than pinned", bh->offset);
    if (--bh->pins > 0) continue;
    if (!bh->attached()) {
      // Dropped from its blob while the answer read it: the buffer is free only now.
      if (bh->data) pools_.put_data(std::move(bh->data));
      bh->data = Buffer();
    } else if (bh->clear_unpinned) {
      bh->clear_unpinned = false;
      // As tryClear would have done; a reader that waits to try again clears it later
      // (ReleaseMarks), after it took the bytes.
      if (bh->pending_readers == 0 && bh->waitfor_read.empty()) bh->clear();
    }
  }
  pinned.clear();
}

void Cacher::waitAnswers() { answers_.wait(); }

Cacher::Attempt Cacher::readx(BlobSet& bset, uint64_t offset, int64_t length, const ReadSource& src,
                              PendingRead* req) {
  VESKFS_ASSERT(length > 0, "readx of {} bytes", length);
  LOG_DEBUG("readx {}~{}", offset, length);
  // The maps gather the whole range here; each span's own entries are handled after its
  // classification, as they come.
  ReadMaps& maps = ScratchMaps();
  maps.hits.clear();
  maps.missing.clear();
  maps.rx.clear();
  maps.clear.clear();
  Attempt out;

  // The first download the attempt lacks takes its waiter: the caller's slot, or the read.
  auto wait = [&](BufferHead& bh) {
    if (out.waits) return;
    out.waits = true;
    if (req) {
      req->next = bh.requests;
      bh.requests = req;
    } else {
      out.wait = bh.addWaiter();
    }
  };
  auto download = [&](const ReadMaps::Entry& e) {
    BufferHead& bh = *e.bh;
    wait(bh);
    bh.state = BufferHead::kReading;
    tasks_.RunBounded([this, held = Held(bh), src] { bhRead(held, src); });
  };

  const Extent ext = getExtent(offset, length);
  uint64_t pos = offset;
  uint64_t left = static_cast<uint64_t>(length);
  for (uint64_t i = ext.first; i <= ext.last; ++i) {
    Blob& blob = getBlob(bset, static_cast<int64_t>(i));
    const uint64_t piece = ReadSpanPiece(pos, left);
    const size_t m0 = maps.missing.size(), r0 = maps.rx.size(), c0 = maps.clear.size();
    mapRead(blob, pos, static_cast<int64_t>(piece), maps);
    for (size_t k = m0; k < maps.missing.size(); ++k) download(maps.missing[k]);
    if (maps.rx.size() > r0) wait(*maps.rx[r0].bh);
    // A fetch leaves consumed heads alone; only a reader needs them back.
    if (req) {
      for (size_t k = c0; k < maps.clear.size(); ++k) download(maps.clear[k]);
    }
    pos += piece;
    left -= piece;
  }

  if (out.waits) {
    std::vector<std::shared_ptr<BufferHead>>& marks = req ? req->fresh : out.marks;
    for (const auto* list : {&maps.hits, &maps.missing, &maps.rx, &maps.clear}) {
      for (const auto& e : *list) {
        ++e.bh->pending_readers;
        marks.push_back(Held(*e.bh));
      }
    }
    return out;
  }

  if (req) {
    const uint64_t end = offset + static_cast<uint64_t>(length);
    pos = offset;
    for (const auto& e : maps.hits) {
      BufferHead& bh = *e.bh;
      VESKFS_ASSERT(e.off == pos, "not find bh {}", pos);
      VESKFS_ASSERT(bh.data.size() == static_cast<size_t>(bh.length), "{}!={}", bh.data.size(),
                    bh.length);
      const uint64_t stop = std::min(bh.end(), end);
      ++bh.pins;  // before the consumption below may clear it
      req->pinned.push_back(Held(bh));
      req->pieces.push_back({bh.data.data() + (pos - bh.offset), stop - pos});
      pos = stop;
    }
    VESKFS_ASSERT(pos == end, "not find bh {}", pos);
    for (const auto& e : maps.hits) {
      BufferHead& bh = *e.bh;
      if (!bh.waitfor_read.empty()) continue;
      const int64_t used = static_cast<int64_t>(std::min(bh.end(), end) - e.off);
      LOG_DEBUG("clear {}~{}: {}~{}", offset, length, bh.offset, bh.length);
      if (bh.pending_readers > 0) {
        // Counted now, cleared by the last pending reader (ReleaseMarks).
        bh.read_len += bh.read_clear.cover(static_cast<int64_t>(e.off - bh.offset), used);
      } else {
        bh.tryClear(e.off, used);
      }
    }
  }
  out.n = length;
  return out;
}

void Cacher::mapRead(Blob& blob, uint64_t offset, int64_t length, ReadMaps& maps) {
  LOG_DEBUG("map_read {}~{}", offset, length);
  if (blob.data.empty()) {
    // The first read of a span downloads its whole block (cut at the end of the file), so
    // that each block can be hashed as it arrives for the end-to-end check.
    const uint64_t start = offset & ~(kReadSpan - 1);
    const uint64_t stop = std::min(
        start + kReadSpan, std::max(blob.bset->size(), offset + static_cast<uint64_t>(length)));
    blob.makeAddBh(start, static_cast<int64_t>(stop - start));
  }
  BufferHead* bh = blob.dataLowerBound(offset);
  while (length > 0) {
    if (bh == nullptr) {
      maps.missing.push_back({offset, &blob.makeAddBh(offset, length)});
      return;
    }
    if (offset < bh->offset) {  // a gap before the next head
      const int64_t k = std::min<int64_t>(length, static_cast<int64_t>(bh->offset - offset));
      maps.missing.push_back({offset, &blob.makeAddBh(offset, k)});
      offset += static_cast<uint64_t>(k);
      length -= k;
      continue;
    }
    switch (bh->state) {
      case BufferHead::kMissing:
        maps.missing.push_back({offset, bh});
        break;
      case BufferHead::kReady:
        maps.hits.push_back({offset, bh});
        break;
      case BufferHead::kReading:
        maps.rx.push_back({offset, bh});
        break;
      case BufferHead::kCleared:
        maps.clear.push_back({offset, bh});
        break;
      default:
        VESKFS_ASSERT(false, "bh {} in state {}", bh->offset, bh->state);
    }
    const int64_t k = std::min<int64_t>(length, static_cast<int64_t>(bh->end() - offset));
    offset += static_cast<uint64_t>(k);
    length -= k;
    bh = blob.getNextBh(bh->offset);
  }
}

void Cacher::bhRead(const std::shared_ptr<BufferHead>& bh, const ReadSource& src) {
  // offset and length never change, so they are read without the lock.
  GetBlobRequest req{bh->offset, bh->length, src.path};
  Result<GetBlobReply> got = osal_->getBlob(req);
  std::mutex& mu = src.file->fileData().blobMutex;
  PendingRead* done = nullptr;  // reads this download lets answer, after the lock
  auto answer = [&] {
    while (done != nullptr) finish(*std::exchange(done, done->next));
  };
  if (!got.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      bh->state = BufferHead::kMissing;
      bh->wakeAll(got.err);
      takeWaiting(*bh, got.err, done);
    }
    answer();
    return;
  }
  const GetBlobReply& reply = got.value;
  ReadCloser& body = *reply.body;
  Buffer buf = pools_.get_data();
  Error err = ReceiveBody(body, buf, bh->length);
  body.Close();  // before publishing: the connection is free before anyone goes on
  if (!err && !SameVersion(src.version, reply)) err = Stale();
  // A whole block is hashed here, without the lock.
  const int64_t total = reply.total >= 0 ? reply.total : static_cast<int64_t>(src.file->size());
  std::optional<BlockDigest> digest;
  if (!err && WholeBlock(*bh, total)) digest = blockDigest({buf.data(), buf.size()});
  {
    std::lock_guard<std::mutex> lock(mu);
    VESKFS_ASSERT(!bh->data, "bh {} already holds data", bh->offset);
    if (err) {
      bh->state = BufferHead::kMissing;
      pools_.put_data(std::move(buf));
    } else if (!bh->attached()) {
      pools_.put_data(std::move(buf));  // the blob set was cleared meanwhile: publish nothing
    } else {
      err = publish(*bh, std::move(buf), reply, digest, total, src);
    }
    bh->wakeAll(err);
    takeWaiting(*bh, err, done);
  }
  answer();
}

Error Cacher::publish(BufferHead& bh, Buffer buf, const GetBlobReply& reply,
                      const std::optional<BlockDigest>& digest, int64_t total,
                      const ReadSource& src) {
  BlobSet& bset = *bh.blob->bset;
  // Heads of one set hold one version; a reply of another one (a handle without a known
  // version read while the object was replaced) must not be mixed in.
  if (bset.etag.empty()) bset.etag = reply.etag;
  if (!reply.etag.empty() && reply.etag != bset.etag) {
    bh.state = BufferHead::kMissing;
    pools_.put_data(std::move(buf));
    return Stale();
  }
  if (digest) {
    const int64_t block = static_cast<int64_t>(ReadSpanOf(bh.offset));
    auto [it, fresh] = bset.digests.emplace(block, *digest);
    Error e;
    if (!fresh && it->second != *digest) {
      // One version, two contents for one block: one of the downloads was corrupted.
      LOG_ERROR(
          "{}: block {} read differs from an earlier read of the same version, cached "
          "data dropped",
          src.path, block);
      e = ErrEIO;
    } else {
      e = CheckObject(bset, src.path, reply.etag, total);
    }
    if (e) {
      bh.state = BufferHead::kMissing;
      pools_.put_data(std::move(buf));
      dropReadHeads(bset);
      src.file->fileData().suspectEtag = reply.etag.empty() ? "?" : reply.etag;
      return e;
    }
  }
  bh.data = std::move(buf);
  bh.state = BufferHead::kReady;
  bset.ready.push_back(Held(bh));
  boundReady(bset);
  return {};
}

void Cacher::dropReadHeads(BlobSet& bset) {
  for (auto& [i, blob] : bset.blobs) {
    for (auto& [off, bh] : blob->data) {
      // A pinned buffer goes back at its last unpin.
      if (bh->data && bh->pins == 0) {
        pools_.put_data(std::move(bh->data));
        bh->data = Buffer();
      }
      bh->blob = nullptr;  // a download under way publishes nothing and wakes its readers
    }
    blob->data.clear();
  }
  bset.etag.clear();
  bset.digests.clear();
  bset.verified = false;
  bset.ready.clear();
}

void Cacher::boundReady(BlobSet& bset) {
  std::erase_if(bset.ready, [](const std::weak_ptr<BufferHead>& w) {
    std::shared_ptr<BufferHead> h = w.lock();
    return !h || !h->attached() || h->state != BufferHead::kReady;
  });
  for (auto it = bset.ready.begin();
       bset.ready.size() > kMaxReadyHeads && it != bset.ready.end();) {
    std::shared_ptr<BufferHead> h = it->lock();
    if (h->waitfor_read.empty() && h->pending_readers == 0 && h->pins == 0) {
      h->clear();  // read again when asked for
      it = bset.ready.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The inode's and the handle's read.

Result<int64_t> cacherBypassRead(Cacher& cacher, ReadableFile& file, uint64_t offset,
                                 int64_t length, std::span<char> dst) {
  LOG_DEBUG("offset:{} length:{}", offset, length);
  FileView& view = file.view();
  if (offset >= view.size() || length <= 0) return {};
  VESKFS_ASSERT(dst.size() == static_cast<size_t>(length), "{} != {}", dst.size(), length);
  GetBlobRequest req{offset, length, view.keyPath()};
  Result<GetBlobReply> got = cacher.osal()->getBlob(req);
  if (!got.ok()) return {0, got.err};
  ReadCloser& body = *got.value.body;
  size_t n = 0;
  Error err;
  while (n < dst.size()) {
    Result<size_t> r = body.Read(dst.data() + n, dst.size() - n);
    if (!r.ok()) {
      LOG_ERROR("read body error {}", r.err);
      err = r.err;
      break;
    }
    if (r.value == 0) break;
    n += r.value;
  }
  body.Close();
  if (err) return {0, err};
  return {static_cast<int64_t>(n), {}};
}

namespace {

// The read of a file that has a staged copy: the copy holds its bytes. Under blobMutex.
Result<int64_t> readStaged(StagedCopy& copy, uint64_t size, uint64_t offset, int64_t length,
                           std::span<char> dst) {
  if (offset >= size || length <= 0) return {};
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(length, size - offset));
  if (dst.empty()) return {n, {}};
  std::span<char> into = dst.first(static_cast<size_t>(n));
  Result<size_t> r = copy.read(offset, into);
  if (r.err) return {0, r.err};
  std::fill(into.begin() + static_cast<ptrdiff_t>(r.value), into.end(), 0);
  return {n, {}};
}

}  // namespace

Result<int64_t> inodeRead(Cacher& cacher, const std::shared_ptr<ReadableFile>& file,
                          uint64_t offset, int64_t length, std::span<char> dst,
                          const ReadAnswer* answer) {
  FileView& view = file->view();
  if (cacher.direct_read()) {
    {
      std::lock_guard<std::mutex> lock(view.fileData().blobMutex);
      if (StagedCopy* copy = view.fileData().staged.get()) {
        return readStaged(*copy, view.size(), offset, length, dst);
      }
    }
    return cacherBypassRead(cacher, *file, offset, length, dst);
  }

  const uint64_t ino = file->inodeNo();
  ReadSource src{&view, view.keyPath(), file, file->openedVersion()};
  const std::string& path = src.path;
  std::unique_lock<std::mutex> lock(view.fileData().blobMutex);
  LOG_DEBUG("{} read start {}~{}", path, offset, length);
  if (StagedCopy* copy = view.fileData().staged.get()) {
    return readStaged(*copy, view.size(), offset, length, dst);
  }

  uint64_t size = view.size();
  if (offset >= size) {
    LOG_DEBUG("ino:{}: {} read offset exceed file size {}>={} , len:{}", ino, path, offset, size,
              length);
    // A size of 0 may only mean that the mount has not seen the object grow.
    if (size == 0) {
      HeadFileRequest req{path};
      Result<HeadFileReply> head = cacher.osal()->headFile(req);
      if (!head.ok()) {
        LOG_ERROR("inode({}/{}): check size found err: {}\n", ino, path, head.err);
        return {};
      }
      if (head.value.info.size == 0) {
        LOG_DEBUG("inode({}/{}): check size is 0\n", ino, path);
        return {};
      }
      file->refreshAttrs(head.value.info);
      size = view.size();
      // Empty at open, grown since: the handle reads the version that is there now.
      if (!src.version.etag.empty()) {
        src.version = {head.value.info.etag, head.value.info.size};
        file->adoptVersion(src.version);
      }
      LOG_INFO("inode({}/{}): update size from {} to {}, final size is {}\n", ino, path, 0,
               head.value.info.size, size);
    }
  }
  if (offset >= size) {
    LOG_DEBUG("ino:{}: {} read offset exceed file size {}>={} ,len:{} finally", ino, path, offset,
              size, length);
    return {};
  }
  const int64_t n =
      static_cast<int64_t>(std::min<uint64_t>(std::max<int64_t>(length, 0), size - offset));
  if (n == 0) {
    LOG_DEBUG("{} read size==0", path);
    return {};
  }
  VESKFS_ASSERT(dst.empty() || dst.size() >= static_cast<size_t>(n), "{} < {}", dst.size(), n);

  BlobSet& bset = cacher.getBlobSet(view);
  if (bset.state == BlobSet::State::kClean && bset.writes != file->localWrites()) {
    // Written here since the heads were read: their version, and what they hold, is gone.
    cacher.dropReadHeads(bset);
    bset.writes = file->localWrites();
  }
  if (file->storageClass() == kStorageClassArchive && !file->restored()) {
    RestoreRequest req{path};
    if (!cacher.osal()->restore(req).ok()) return {0, ErrEIO};
    file->setRestored();
  }

  if (Error e = MatchVersion(cacher, bset, src.version, *file)) {
    LOG_WARN("{}: the object changed since this handle opened it (ETag {}); read fails", path,
             src.version.etag);
    return {0, e};
  }
  std::string& suspect = view.fileData().suspectEtag;
  if (!suspect.empty() && !src.version.etag.empty() && src.version.etag != suspect) {
    suspect.clear();  // that was another version
  }
  Result<int64_t> r;
  if (!suspect.empty() && !bset.verified) {
    // Its check failed once: nothing of it is served until a whole read of it matches.
    r = cacher.fetch(bset, 0, static_cast<int64_t>(size), lock, src);
    if (r.ok() && !bset.verified) r.err = ErrEIO;
    if (r.ok()) suspect.clear();
  }
  if (r.ok()) {
    if (answer == nullptr) return cacher.fetch(bset, offset, n, lock, src);
    r = cacher.readAnswered(bset, offset, n, dst, lock, file, src, *answer);
    if (r.ok()) return r;
  }
  return {0, FailedRead(cacher, *file, src, r.err, offset, n)};
}

std::span<char> ReadCopyBuffer(size_t size) {
  // Not value-initialised: pages no copy wrote to stay unmapped.
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t cap = 0;
  if (cap < size) {
    buf.reset(new char[size]);
    cap = size;
  }
  return {buf.get(), size};
}

void handleRead(Cacher& cacher, const std::shared_ptr<ReadableFile>& file, Readahead& readahead,
                int64_t offset, int64_t length, const ReadAnswer& answer) {
  if (offset < 0 || length < 0) return answer.fail(ErrEINVAL);
  const uint64_t off = static_cast<uint64_t>(offset);
  std::span<char> copy = ReadCopyBuffer(static_cast<size_t>(length));
  Result<int64_t> r;
  {
    RefHold hold(*file);
    r = inodeRead(cacher, file, off, length, copy, &answer);
  }
  if (!r.ok()) {
    answer.fail(r.err);
    return;
  }
  if (r.value != Cacher::kAnswered) answer.copied(copy.first(static_cast<size_t>(r.value)));
  if (cacher.direct_read()) return;

  const Readahead::Window w = readahead.Update(off, length, file->view().size());
  if (w.start == 0 || w.length == 0) return;
  file->get();  // given back by the task
  LOG_DEBUG("readahead {}~{}", w.start, w.length);
  cacher.tasks().Run([&cacher, file, w] {
    Result<int64_t> ra = inodeRead(cacher, file, w.start, w.length, {}, nullptr);
    if (!ra.ok()) {
      LOG_ERROR("readahead inode:{} {}~{}, {}", file->inodeNo(), w.start, w.length, ra.err);
    }
    file->put();
  });
}

}  // namespace veskfs
