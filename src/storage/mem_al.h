// MemAl: an in-memory object store behind the OsAl interface, for tests of the layers above
// the storage layer. It behaves as ZorbAL over the store does, as far as a caller can tell:
//
// - keys in byte order; both listing calls with prefixes, markers, page sizes and (for the
//   object list) a delimiter, run through the same converters as the real backend, chosen by
//   `listBackend` and by `enable_get_file_list` of the config given to init;
// - user metadata from "X-Zorb-Meta-*" request entries, reported by headFile under full
//   header names and by the object list under bare names; storage class from the config;
// - copies ("X-Zorb-Copy-Source" "/bucket/key" with "X-Zorb-Metadata-Directive"), renames
//   that replace the target (a missing source counts as success), restores;
// - multipart uploads with the refusal of a short part that is not the last, and the
//   store's ETag forms (whole object and per 4 MiB block);
// - errors mapped as the backend maps them: a missing object is ErrENOENT and a refused
//   key SysError(EPERM) for headFile, getBlob, deleteBlob and restore; elsewhere the
//   client's status error (zorb::StatusError: "Remote response code is 404 - Not Found ...").
//
// Test controls: call counters per operation, failures injected on the k-th call of an
// operation, hooks that run before each call (to block or observe), refused key prefixes,
// bodies cut short, and a settable clock.
//
// Threads: every method may be called from any thread. Hooks run on the calling thread
// without MemAl's lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/osal.h"

namespace veskfs {

enum class AlOp : int {
  deleteBlob,
  getBlob,
  headFile,
  init,
  initMPut,
  listFileTree,
  listObjects,
  mputAbort,
  mputFinish,
  mputUpload,
  putBlob,
  rename,
  restore,
};
inline constexpr size_t kAlOpCount = 13;
std::string_view AlOpName(AlOp op);

// The store's ETag of a whole object and of one part (one entry per 4 MiB block).
std::string WholeObjectEtag(std::string_view content);
std::vector<std::string> PartEtags(std::string_view content);

class MemAl final : public OsAl {
 public:
  struct Options {
    std::string bucket = "bucket";  // copy sources name it: "/bucket/key"
    int64_t partSize = 4194304;     // the part size initMPut hands out
  };

  struct Object {
    std::string data;
    std::map<std::string, std::string> meta;  // bare lower-case names ("fsperm")
    std::string storage_class = "STANDARD";
    TimePoint mtime{};
    TimePoint ctime{};
    bool restored = false;  // a restore was asked for
  };

  MemAl();
  explicit MemAl(Options options);
  ~MemAl() override;

  Result<DeleteBlobReply> deleteBlob(DeleteBlobRequest& req) override;
  Result<GetBlobReply> getBlob(GetBlobRequest& req) override;
  Result<HeadFileReply> headFile(HeadFileRequest& req) override;
  Error init(const StorageConfig& config) override;
  Result<InitMPutReply> initMPut(InitMPutRequest& req) override;
  Result<ListFileTreeResp> listFileTree(ListFileTreeRequest& req) override;
  Result<ListObjectsReply> listObjects(ListObjectsRequest& req) override;
  Result<MPutAbortReply> mputAbort(MPutAbortRequest& req) override;
  Result<MPutFinishReply> mputFinish(MPutFinishRequest& req) override;
  Result<MPutUploadReply> mputUpload(MPutUploadRequest& req) override;
  Result<PutBlobReply> putBlob(PutBlobRequest& req) override;
  Result<RenameReply> rename(RenameRequest& req) override;
  Result<RestoreReply> restore(RestoreRequest& req) override;

  // --- Store contents, bypassing counters, hooks and faults.
  // meta: bare names ("fsperm") to values.
  void Put(const std::string& key, std::string data, std::map<std::string, std::string> meta = {});
  std::optional<Object> Get(const std::string& key) const;
  bool Contains(const std::string& key) const;
  std::vector<std::string> Keys() const;  // in byte order
  void SetStorageClass(const std::string& key, std::string storage_class);
  void Remove(const std::string& key);
  size_t OpenUploads() const;  // started and neither finished nor aborted
  int64_t OpenBodies() const;  // download bodies handed out and not yet closed

  // --- Test controls.
  // Calls of op since construction or the last ResetCalls, failed ones included.
  uint64_t Calls(AlOp op) const;
  void ResetCalls();
  // Calls nth .. nth + times - 1 of op (counted as Calls counts, from 1) fail with err
  // before touching the store; times 0 means every call from nth on.
  void FailCall(AlOp op, uint64_t nth, Error err, uint64_t times = 1);
  void ClearFailures();
  // fn runs at the start of every call of op, on the caller's thread; nullptr removes it.
  void SetHook(AlOp op, std::function<void()> fn);
  // Every request for a key (or listing prefix) that begins with keyPrefix is refused as
  // the store refuses access (status 403).
  void Forbid(std::string keyPrefix);
  // Download bodies hold at most this many bytes (shorter than asked), until reset.
  void SetBodyLimit(std::optional<size_t> limit);
  // The store's clock for modification and creation times (whole seconds are kept).
  void SetClock(std::function<TimePoint()> now);
  // The config init received (default-constructed before init).
  StorageConfig config() const;

 private:
  struct Upload;
  struct Pages;

  // Counts the call, runs its hook, then returns an injected failure, if any.
  Error Enter(AlOp op);
  bool ForbiddenLocked(const std::string& key) const;
  TimePoint NowLocked() const;
  std::shared_ptr<Upload> UploadOf(const std::shared_ptr<MPutStat>& stat) const;

  const Options options_;
  const std::shared_ptr<std::atomic<int64_t>> openBodies_;
  std::array<std::atomic<uint64_t>, kAlOpCount> calls_{};

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Object, std::less<>> objects_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  uint64_t nextUpload_ = 1;
  struct Fault {
    AlOp op;
    uint64_t first;
    uint64_t last;  // inclusive; 0 means no end
    Error err;
  };
  std::vector<Fault> faults_;
  std::array<std::function<void()>, kAlOpCount> hooks_;
  std::vector<std::string> forbidden_;
  std::optional<size_t> bodyLimit_;
  std::function<TimePoint()> clock_;
  StorageConfig config_;
};

}  // namespace veskfs
