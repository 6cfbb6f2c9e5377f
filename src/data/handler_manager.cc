#include "data/handler_manager.h"

#include <utility>

#include "common/logger.h"
#include "data/cacher.h"
#include "data/os_writer.h"

namespace veskfs {

HandlerManager::HandlerManager(Cacher& cacher, EtagChecks checks)
    : cacher_(cacher), checks_(std::move(checks)) {}

HandlerManager::~HandlerManager() = default;

UPool& HandlerManager::qos() { return cacher_.qos(); }

std::shared_ptr<veskfs::Handler> HandlerManager::NewHandler(uint64_t hid, std::string key) {
  auto writer = std::make_unique<OSWriter>(cacher_, tasks_, checks_, key);
  auto h = std::make_shared<veskfs::Handler>(hid, std::move(key), std::move(writer));
  std::lock_guard<std::mutex> lock(mu_);
  bool added = hs_.emplace(hid, h).second;
  VESKFS_ASSERT(added, "handle {} has a writer already", hid);
  return h;
}

std::shared_ptr<veskfs::Handler> HandlerManager::Handler(uint64_t hid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hs_.find(hid);
  return it == hs_.end() ? nullptr : it->second;
}

void HandlerManager::Free(uint64_t hid) {
  std::shared_ptr<veskfs::Handler> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hs_.find(hid);
    if (it == hs_.end()) return;
    h = std::move(it->second);
    hs_.erase(it);
  }
  h->Gc();
}

}  // namespace veskfs
