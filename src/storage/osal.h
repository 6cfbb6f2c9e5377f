// OsAl: the file system's one view of the object store, a set of blob operations that each
// take a request record and return a reply record and an error (the reply must not be used
// when the error is set). Implementations: ZorbAL over the store client, VeskAlWarpper that
// puts the configured prefix in front of keys, and MemAl, an in-memory store for tests.
//
// Threads: every operation may be called from many threads at once. A request record belongs
// to its caller and must not be shared between concurrent calls (the wrapper rewrites it).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/byte_stream.h"
#include "storage/object_info.h"

namespace veskfs {

// What the storage layer takes from the settings (the settings file's credentials and hosts
// and the tuning values of the settings record); filled by the caller.
struct StorageConfig {
  std::string access_key;
  std::string secret_key;
  std::string endpoint;                    // [http://|https://]host[:port] of the store
  std::vector<std::string> hosts;          // endpoint hosts to route through; none or at least 3
  std::string ca_file;                     // CA bundle for https; empty: the system's
  bool path_style = false;                 // "/bucket/key" on the host (always for an address)
  std::string prefix;                      // empty or ending in "/"
  int retry = 5;                           // at least 1: a call makes at most retry + 1 attempts
  std::chrono::milliseconds stall_timeout{30000};  // a request with no byte moving is cut
  std::string storage_class = "STANDARD";  // "STANDARD" or "IA"
  bool enable_md5 = false;
  bool no_check = false;              // skip the access check at init
  bool enable_get_file_list = false;  // list with the file list instead of the object list
  std::string version;                // program version, for the user agent
};

struct DeleteBlobRequest {
  std::string key;
};
struct DeleteBlobReply {};

struct GetBlobRequest {
  uint64_t offset = 0;
  int64_t length = 0;
  std::string key;
};
struct GetBlobReply {
  // The reply body, unread: the caller reads it into its buffer and closes it.
  std::unique_ptr<ReadCloser> body;
  // The version the body comes from: the object's ETag (without quotes) and its whole
  // length (from "Content-Range"); empty and -1 when the reply did not say.
  std::string etag;
  int64_t total = -1;
};

struct HeadFileRequest {
  std::string key;  // a directory object's key ends in "/"
};
struct HeadFileReply {
  ObjectInfo info;
  bool isDir = false;  // the key ends in "/" or the mode has the directory flag
};

// A started multipart upload, shared by its part uploads.
struct MPutStat {
  int64_t partSize = 0;  // size of every part but the last, as the store asks
  std::any stat;         // the backend's own upload state; only the backend looks inside
  std::string mputId;    // upload identifier, for messages
};

struct InitMPutRequest {
  std::string key;
};
struct InitMPutReply {
  std::shared_ptr<MPutStat> stat;
};

// The bytes of one part, owned by the caller for the length of the call.
struct PartData {
  std::string_view buffer;  // the part's bytes
  size_t capacity = 0;      // capacity of the buffer behind them, for messages
  bool isLast = false;      // the last part may be shorter than the part size
};

struct MPutUploadRequest {
  std::shared_ptr<MPutStat> stat;
  int64_t partNo = 0;  // counted from 0
  std::optional<PartData> data;
  std::string key;  // the file's name, for messages only; never prefixed
};
struct MPutUploadReply {
  std::vector<std::string> etags;  // the part's ETag as returned, split at every ","
  bool partSizeErr = false;        // refused unsent: short and not the last part
};

struct MPutFinishRequest {
  std::shared_ptr<MPutStat> stat;
};
struct MPutFinishReply {};

struct MPutAbortRequest {
  std::shared_ptr<MPutStat> stat;
};
struct MPutAbortReply {};

struct PutBlobRequest {
  Reader* buf = nullptr;  // the content, read once to its end; nullptr is the empty content
  std::string key;
  // Extra headers by full name: user metadata ("X-Zorb-Meta-Fsperm") or copy directives
  // ("X-Zorb-Copy-Source", "X-Zorb-Metadata-Directive").
  std::map<std::string, std::string> metaData;
};
struct PutBlobReply {
  std::string etag;  // without quotes
};

struct RenameRequest {
  std::string src;
  std::string dst;
};
struct RenameReply {};

struct RestoreRequest {
  std::string name;
};
struct RestoreReply {};

// Which listing call serves listObjects: the file list, or any other value the object list.
enum class ListBackend : int {
  FileList = 0,
  ObjectList = 1,
};

struct ListObjectsRequest {
  std::string delimiter;  // empty: flat; anything else: one level ("/")
  std::string prefix;     // a directory path with "/" at the end, or empty for the root
  uint32_t max = 0;       // page size asked for
  std::string marker;     // empty for the first page
  std::optional<ListBackend> listBackend;  // absent: the settings decide
};
struct ListObjectsReply {
  bool isTrunc = false;
  std::vector<ObjectInfo> objects;
  // Sub-prefixes: with a trailing "/" from the object list, without from the file list.
  std::vector<std::string> commonPrefixes;
  std::string marker;  // for the next page
};

struct ListFileTreeRequest {
  std::string prefix;  // with a trailing "/", or empty for the root
  uint32_t max = 0;
  std::string marker;
};
struct ListFileTreeResp {
  bool isTrunc = false;
  std::string marker;
  FTreeNode fTree;  // the root node stands for the listed prefix
};

class OsAl {
 public:
  virtual ~OsAl() = default;

  virtual Result<DeleteBlobReply> deleteBlob(DeleteBlobRequest& req) = 0;
  virtual Result<GetBlobReply> getBlob(GetBlobRequest& req) = 0;
  virtual Result<HeadFileReply> headFile(HeadFileRequest& req) = 0;
  // Prepares the backend; runs once before any other operation. Its error ends the mount.
  virtual Error init(const StorageConfig& config) = 0;
  virtual Result<InitMPutReply> initMPut(InitMPutRequest& req) = 0;
  virtual Result<ListFileTreeResp> listFileTree(ListFileTreeRequest& req) = 0;
  virtual Result<ListObjectsReply> listObjects(ListObjectsRequest& req) = 0;
  virtual Result<MPutAbortReply> mputAbort(MPutAbortRequest& req) = 0;
  virtual Result<MPutFinishReply> mputFinish(MPutFinishRequest& req) = 0;
  virtual Result<MPutUploadReply> mputUpload(MPutUploadRequest& req) = 0;
  virtual Result<PutBlobReply> putBlob(PutBlobRequest& req) = 0;
  virtual Result<RenameReply> rename(RenameRequest& req) = 0;
  virtual Result<RestoreReply> restore(RestoreRequest& req) = 0;
};

}  // namespace veskfs
