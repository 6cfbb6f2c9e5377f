// HandlerManager: the sequential writers of a mounted volume, one per write handle, used
// when write-back is off.
//
// Their part buffers and upload slots are the cacher's, shared with the write-back cache, so
// one I/O pool bounds every part upload of the volume (`parallel` at once) and one set of
// free-lists holds every part buffer. It owns the task pool their uploads run on; the
// destructor waits for every part upload still in flight, so the cacher (and its store) must
// outlive the manager.
//
// Threads: any thread. The lock guards only the table and is never held while a handler
// works.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "data/handler.h"
#include "data/handler_checks.h"
#include "data/task_pool.h"

namespace veskfs {

class Cacher;
class UPool;

class HandlerManager {
 public:
  // `checks` decide how uploads are verified against the store's ETags.
  HandlerManager(Cacher& cacher, EtagChecks checks);
  HandlerManager(const HandlerManager&) = delete;
  HandlerManager& operator=(const HandlerManager&) = delete;
  ~HandlerManager();

  // A fresh handler for handle `hid`, uploading to `key` (the file's key path). A handle
  // number must not be registered twice.
  std::shared_ptr<veskfs::Handler> NewHandler(uint64_t hid, std::string key);
  // The handler of `hid`, or null.
  std::shared_ptr<veskfs::Handler> Handler(uint64_t hid) const;
  // Drops the handler of `hid` from the table and releases its writer (nothing without one).
  void Free(uint64_t hid);

  UPool& qos();  // the cacher's

 private:
  Cacher& cacher_;
  const EtagChecks checks_;

  mutable std::mutex mu_;                                    // a leaf
  std::map<uint64_t, std::shared_ptr<veskfs::Handler>> hs_;  // guarded by mu_

  // Last, so that it goes first: its destructor waits for the part uploads, which use the
  // checks and the cacher.
  TaskPool tasks_;
};

}  // namespace veskfs
