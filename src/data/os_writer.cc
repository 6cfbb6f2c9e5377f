#include "data/os_writer.h"

#include <string_view>
#include <utility>

#include "common/logger.h"
#include "data/cacher.h"
#include "data/part_upload.h"
#include "data/sizes.h"
#include "data/task_pool.h"
#include "storage/byte_stream.h"

namespace veskfs {

namespace {

std::string_view View(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }

// Takes the part out of `p`, leaving it absent (a moved-from Part keeps its byte count).
Part Take(Part& p) { return std::exchange(p, Part()); }

}  // namespace

OSWriter::OSWriter(Cacher& cacher, TaskPool& tasks, const EtagChecks& checks, std::string key)
    : osal_(*cacher.osal()),
      cacher_(cacher),
      tasks_(tasks),
      checks_(checks),
      ctx_(std::make_shared<UpCtx>(std::move(key))) {}

OSWriter::~OSWriter() {
  giveBack(small_);
  giveBack(big_);
}

Part OSWriter::takePart(int64_t size) { return Part(cacher_.pools().get(size)); }

void OSWriter::giveBack(Part& p) {
  if (p) cacher_.pools().put(Take(p).release());
}

Error OSWriter::Write(std::span<const char> d) {
  if (Error e = ctx_->asyncErr()) return e;
  while (!d.empty()) {
    if (typ_ == UpType::kSmall) {
      if (!small_) small_ = takePart(kMaxPutSize);
      if (d.size() <= small_.Cap()) {  // a file of exactly 4 MiB stays small
        small_.Write(d);
        return {};
      }
      // The data goes past the small part. Start the multipart upload before taking any of
      // it: a failed start must leave the write without effect, so that the caller can
      // repeat it without storing its first bytes twice.
      if (Error e = Switch2BigMode()) return e;
      continue;
    }
    VESKFS_ASSERT(big_, "write to the finished upload of {}", ctx_->key);
    d = d.subspan(big_.Write(d));
    if (big_.Full()) sendFullBig();
  }
  return {};
}

Error OSWriter::Switch2BigMode() {
  InitMPutRequest req{ctx_->key};
  Result<InitMPutReply> r = osal_.initMPut(req);
  if (!r.ok()) {
    LOG_ERROR("init mput error {}", r.err);
    return r.err;
  }
  VESKFS_ASSERT(r.value.stat != nullptr, "initMPut of {} without an upload", ctx_->key);
  const int64_t partSize = r.value.stat->partSize;
  if (!PartSizeUsable(partSize)) {
    // The store's answer is unusable, and asking again would get the same: the writer is
    // poisoned, so that neither a repeated write nor the flush stores part of the file.
    Error e = Error::Format("Wrong blksize {} {}", partSize, ctx_->key);
    LOG_ERROR("init mput error {}", e);
    MPutAbortRequest abort{r.value.stat};
    if (Result<MPutAbortReply> a = osal_.mputAbort(abort); !a.ok()) {
      LOG_ERROR("big upload abort fail, key:{} uploadid:{}, {}", ctx_->key, r.value.stat->mputId,
                a.err);
    }
    ctx_->setAsyncErr(e);
    return e;
  }
  ctx_->stat = std::move(r.value.stat);
  ctx_->partNo = 0;
  if (partSize != kMaxPutSize) LOG_INFO("{} Init mput partsize={}", ctx_->key, partSize);
  typ_ = UpType::kBig;

  if (small_ && static_cast<int64_t>(small_.size()) == partSize) {
    big_ = Take(small_);  // the small part is part 0, without a copy
    if (big_.Full()) sendFullBig();
    return {};
  }
  big_ = takePart(partSize);
  if (small_) {
    for (size_t off = 0; off < small_.Len();) {
      off += big_.Copy(small_, off);
      if (big_.Full()) sendFullBig();
    }
    giveBack(small_);  // nothing reads it once big
  }
  return {};
}

void OSWriter::sendFullBig() {
  BigUpload(Take(big_), false);
  big_ = takePart(ctx_->stat->partSize);
}

void OSWriter::BigUpload(Part p, bool last) {
  const int64_t n = ctx_->partNo++;
  cacher_.qos().getWrite(1);  // blocks while `parallel` part uploads run
  ctx_->wg.Add(1);
  // std::function needs a copyable task, so the part travels behind a shared_ptr.
  auto part = std::make_shared<Part>(std::move(p));
  tasks_.Run([ctx = ctx_, stat = ctx_->stat, part, n, last, &osal = osal_, &cacher = cacher_,
              &checks = checks_] {
    if (Error e =
            SendPart(osal, stat, n, part->bytes(), part->size(), last, ctx->key, checks.part)) {
      ctx->setAsyncErr(e);
    }
    cacher.pools().put(part->release());
    ctx->wg.Done();
    cacher.qos().putWrite();
  });
}

Result<bool> OSWriter::BigUploadCommit() {
  if (big_) {
    // An empty part means the last one was full and is already on its way; a poisoned
    // upload is aborted below, so its last part is not worth sending.
    if (big_.Len() > 0 && !ctx_->asyncErr()) BigUpload(Take(big_), true);
    ctx_->wg.Wait();
    giveBack(big_);
  }
  // Never complete an upload that lost a part, also when a flush is repeated after an
  // abort that failed.
  if (Error e = ctx_->asyncErr()) {
    BigUploadAbort();
    return {false, e};
  }
  MPutFinishRequest req{ctx_->stat};
  Result<MPutFinishReply> r = osal_.mputFinish(req);
  if (r.ok()) return {true, {}};
  LOG_ERROR("big upload commit fail, key:{} uploadid:{}, {}", ctx_->key, ctx_->stat->mputId, r.err);
  BigUploadAbort();
  // The upload is gone: later writes and flushes fail instead of adding parts to it.
  ctx_->setAsyncErr(r.err);
  return {false, r.err};
}

Error OSWriter::BigUploadAbort() {
  MPutAbortRequest req{ctx_->stat};
  Result<MPutAbortReply> r = osal_.mputAbort(req);
  if (!r.ok()) {
    LOG_ERROR("big upload abort fail, key:{} uploadid:{}, {}", ctx_->key, ctx_->stat->mputId,
              r.err);
    return r.err;
  }
  return {};
}

void OSWriter::Discard() {
  giveBack(small_);
  if (typ_ != UpType::kBig) return;
  ctx_->wg.Wait();  // the part uploads use the upload until they end
  giveBack(big_);
  BigUploadAbort();
}

Result<bool> OSWriter::SmallUpload() {
  if (!small_) return {false, {}};
  // Poisoned by an unusable multipart start: the small part holds only the file's start.
  if (Error e = ctx_->asyncErr()) return {false, e};
  BytesReader body(View(small_.bytes()));
  PutBlobRequest req;
  req.buf = &body;
  req.key = ctx_->key;
  Result<PutBlobReply> r = osal_.putBlob(req);
  // On failure the part stays, so that a later flush sends the same bytes again.
  if (!r.ok()) return {false, r.err};
  if (checks_.put) {
    if (Error e = checks_.put(ctx_->key, small_.bytes(), r.value.etag)) return {false, e};
  }
  giveBack(small_);
  return {true, {}};
}

Result<bool> OSWriter::PutEmpty() {
  PutBlobRequest req;
  req.key = ctx_->key;
  Result<PutBlobReply> r = osal_.putBlob(req);
  if (!r.ok()) return {false, r.err};
  return {true, {}};
}

Result<bool> OSWriter::Flush() {
  switch (typ_) {
    case UpType::kSmall:
      return SmallUpload();
    case UpType::kBig:
      return BigUploadCommit();
  }
  return {false, Error::New("unknow oswriter type")};
}

}  // namespace veskfs
