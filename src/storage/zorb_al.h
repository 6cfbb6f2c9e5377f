// ZorbAL: the storage backend over the store client. It builds the HTTP client that every
// request shares (through endpoint selection when hosts are configured), checks at init that
// the bucket can be listed, retries failed calls by one rule (make_request), maps the
// store's 403 and 404 replies to SysError(EPERM) and ErrENOENT, reads object metadata from
// HEAD replies (a reply that does not parse is ErrEIO, never a default), resumes cut-off
// download bodies, records latency counters and logs every operation.
//
// Threads: after init, every operation may run on any number of threads at once. Each
// operation makes its own client object; the HTTP client, the client Config, the proxy and
// the counter set are shared and safe for concurrent use. Retry waits sleep only the caller.
// The counter set is owned by the caller and must outlive this object, and so must this
// object every download body it handed out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/duration.h"
#include "common/perf_counter.h"
#include "storage/osal.h"
#include "storage/vesk_proxy.h"
#include "zorb/http_client.h"
#include "zorb/request.h"

namespace veskfs {

class ZorbAL final : public OsAl {
 public:
  struct Options {
    // The retry waits; std::this_thread::sleep_for when empty. Tests record them instead.
    std::function<void(Nanos)> sleep;
    // Endpoint selection settings (tests move the port or the pause).
    VeskProxy::Options proxy;
  };

  ZorbAL(std::string bucket, Perf& perf);
  ZorbAL(std::string bucket, Perf& perf, Options options);
  ~ZorbAL() override;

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

  // The shared HTTP client and the endpoint selection (null without hosts); after init.
  const std::shared_ptr<zorb::HttpClient>& client() const { return httpClient; }
  VeskProxy* endpoints() const { return proxy.get(); }

 private:
  // A fresh client object on uconf and httpClient; a failure ends the process.
  std::unique_ptr<zorb::ZorbRequest> getNewRequest();
  // The one retry rule of every store call: at most retry + 1 attempts, waiting n × 0.5 s
  // after the n-th failure before the next; an answer that asking again cannot change
  // (403, 404 and the other final 4xx, a reply that does not parse, an untrusted
  // certificate, shutdown) ends it at
  // once. Returns the last attempt's error.
  Error make_request(const std::function<Error()>& attempt);
  // One ranged GET of [from, end) on the signed URL of `get`; with `etag` (a resumed body)
  // the reply must be a 206 of that version, else SysError(ESTALE).
  Result<std::unique_ptr<zorb::HttpResponse>> ranged(zorb::ZorbRequest& z, zorb::HttpRequest& get,
                                                     const std::string& key, uint64_t from,
                                                     uint64_t end, const std::string& etag);
  // Whether the object is there with the ETag these parts complete to (parts of whole 4 MiB
  // blocks, as the volume writes them): a completion whose answer was lost did its work.
  bool completedAlready(zorb::ZorbRequest& z, const zorb::MultipartState& state);
  // The proxy for one request: the selected endpoint, or the request's own origin.
  std::optional<std::string> proxyLamda(const zorb::HttpRequest& req);
  Error innerheadFile(zorb::ZorbRequest& z, const std::string& key, HeadFileReply& out);
  Error innerInitMPut(const std::string& key, InitMPutReply& out);
  void addStorageClass(zorb::ZorbRequest& z) const;
  void sleep(Nanos d) const;

  // One call of each listing form on a fresh client object; a failure is logged.
  Result<zorb::FileListResponse> fileList(const std::string& prefix, const std::string& marker,
                                          uint32_t max);
  Result<zorb::ListObjectsResponse> objectList(const std::string& prefix, const std::string& marker,
                                               const std::string& delimiter, uint32_t max);
  // The four listing converters, each one attempt.
  Error get_file_list(const ListObjectsRequest& req, ListObjectsReply& out);
  Error list_objects(const ListObjectsRequest& req, ListObjectsReply& out);
  Error get_file_list_v2(const ListFileTreeRequest& req, ListFileTreeResp& out);
  Error list_objects_v2(const ListFileTreeRequest& req, ListFileTreeResp& out);

  const std::string bucket;
  Perf& perf;
  const Options options_;

  // Written by init only, read-only afterwards.
  StorageConfig config_;
  zorb::Config uconf;
  std::shared_ptr<zorb::HttpClient> httpClient;
  std::unique_ptr<VeskProxy> proxy;
};

}  // namespace veskfs
