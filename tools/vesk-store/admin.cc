#include "admin.h"

#include "wire.h"

namespace veskfs::store {
namespace {

HttpResponse Json(const nlohmann::json& j) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = j.dump();
  return r;
}

}  // namespace

HttpResponse HandleAdmin(Exchange& ex, FaultTable& faults, Stats& stats) {
  const HttpRequest& req = ex.request();
  auto target = SplitTarget(req.target);
  std::string path = target ? target->path : "";
  const std::string& m = req.method;
  if (path == "/faults" && m == "POST") {
    auto body = ex.ReadBodyText(1 << 20);
    if (!body.ok()) return ErrorReply(400, "InvalidRequest", body.err.message());
    nlohmann::json j = nlohmann::json::parse(body.value, nullptr, false);
    if (j.is_discarded()) return ErrorReply(400, "InvalidRequest", "the body is not JSON");
    auto spec = FaultFromJson(j);
    if (!spec.ok()) return ErrorReply(400, "InvalidFault", spec.err.message());
    return Json({{"id", faults.Add(spec.value)}});
  }
  if (path == "/faults" && m == "GET") return Json(faults.List());
  if (path == "/faults" && m == "DELETE") {
    faults.Clear();
    return StatusReply(204);
  }
  if (path.rfind("/faults/", 0) == 0 && m == "DELETE") {
    auto id = ParseDecimal(path.substr(8));
    if (!id || !faults.Remove(static_cast<int>(*id))) {
      return ErrorReply(404, "NoSuchFault", "no fault with that id");
    }
    return StatusReply(204);
  }
  if (path == "/stats" && m == "GET") return Json(stats.ToJson());
  if (path == "/stats" && m == "DELETE") {
    stats.Reset();
    return StatusReply(204);
  }
  return ErrorReply(404, "NotFound", "admin paths: /faults, /faults/ID, /stats");
}

}  // namespace veskfs::store
