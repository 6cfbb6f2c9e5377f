#include "faults.h"

#include <fnmatch.h>

#include <charconv>

#include "wire.h"

namespace veskfs::store {

const std::vector<std::string_view> kOperations = {
    "head", "get",         "put",    "copy",   "delete",   "rename", "restore",
    "list", "listobjects", "mpinit", "mppart", "mpfinish", "mpabort"};

namespace {

constexpr std::pair<FaultKind, std::string_view> kKindNames[] = {
    {FaultKind::kStatus, "status"},       {FaultKind::kReset, "reset"},
    {FaultKind::kShort, "short"},         {FaultKind::kLatency, "latency"},
    {FaultKind::kBandwidth, "bandwidth"}, {FaultKind::kStall, "stall"},
    {FaultKind::kDrop, "drop"},           {FaultKind::kHeader, "header"},
    {FaultKind::kFlip, "flip"},
};

bool Terminal(FaultKind k) {
  return k == FaultKind::kStatus || k == FaultKind::kReset || k == FaultKind::kShort ||
         k == FaultKind::kDrop;
}

std::string_view KindName(FaultKind k) {
  for (auto [kind, name] : kKindNames) {
    if (kind == k) return name;
  }
  return "?";
}

Error AddOperation(FaultSpec& spec, std::string_view op) {
  if (op == "*") return {};
  for (auto known : kOperations) {
    if (known == op) {
      spec.operations.emplace(op);
      return {};
    }
  }
  return Error::Format("unknown operation \"{}\"", op);
}

Result<int64_t> Integer(std::string_view what, std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 0) {
    return {0, Error::Format("{}: \"{}\" is not a whole number", what, text)};
  }
  return {v, {}};
}

// "Name:value" of a header fault, split into the fault's name and value.
Error SetHeader(FaultSpec& spec, std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error::Format("header \"{}\": expected NAME:VALUE", text);
  }
  spec.header_name = CanonicalHeaderName(text.substr(0, colon));
  spec.header_value = std::string(text.substr(colon + 1));
  return {};
}

// Sets the kind's own value and checks the whole spec.
Error Finish(FaultSpec& spec, std::optional<int64_t> value) {
  auto need = [&](int64_t* field, std::string_view what) -> Error {
    if (!value) return Error::Format("{} needs a value", what);
    *field = *value;
    return {};
  };
  Error e;
  switch (spec.kind) {
    case FaultKind::kStatus: {
      int64_t status = 0;
      e = need(&status, "status");
      if (!e && (status < 400 || status > 599)) e = Error::New("status must be 400 to 599");
      spec.status = static_cast<int>(status);
      break;
    }
    case FaultKind::kLatency:
      e = need(&spec.latency_ms, "latency (milliseconds)");
      break;
    case FaultKind::kBandwidth:
      e = need(&spec.bytes_per_sec, "bandwidth (bytes per second)");
      if (!e && spec.bytes_per_sec == 0) e = Error::New("bandwidth must be above 0");
      break;
    case FaultKind::kStall:
      e = need(&spec.stall_ms, "stall (milliseconds)");
      break;
    case FaultKind::kHeader:
      if (spec.header_name.empty()) e = Error::New("header needs NAME:VALUE");
      break;
    case FaultKind::kReset:
    case FaultKind::kShort:
    case FaultKind::kDrop:
    case FaultKind::kFlip:
      if (value) e = Error::Format("{} takes no value; use after=BYTES", KindName(spec.kind));
      break;
  }
  if (!e && (spec.rate < 0 || spec.rate > 1)) e = Error::New("rate must be from 0 to 1");
  return e;
}

Error SetKind(FaultSpec& spec, std::string_view name) {
  for (auto [kind, n] : kKindNames) {
    if (n == name) {
      spec.kind = kind;
      return {};
    }
  }
  return Error::Format("unknown fault kind \"{}\"", name);
}

}  // namespace

Result<FaultSpec> ParseFaultSpec(std::string_view text) {
  FaultSpec spec;
  auto fail = [&](const Error& e) {
    return Result<FaultSpec>{{}, Error::Format("fault \"{}\": {}", text, e.message())};
  };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail(Error::New("expected OPS:KIND"));
  std::string_view ops = text.substr(0, colon);
  while (true) {
    size_t plus = ops.find('+');
    if (Error e = AddOperation(spec, ops.substr(0, plus))) return fail(e);
    if (plus == std::string_view::npos) break;
    ops = ops.substr(plus + 1);
  }
  std::string_view rest = text.substr(colon + 1);
  std::optional<int64_t> value;
  bool first = true;
  while (!rest.empty() || first) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view arg = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    if (first) {
      first = false;
      if (Error e = SetKind(spec, name)) return fail(e);
      if (spec.kind == FaultKind::kHeader) {
        // The value is text; a value with a comma needs the JSON form.
        if (Error e = SetHeader(spec, arg)) return fail(e);
      } else if (eq != std::string_view::npos) {
        auto v = Integer(name, arg);
        if (!v.ok()) return fail(v.err);
        value = v.value;
      }
      continue;
    }
    if (name == "key") {
      spec.key_glob = std::string(arg);
      continue;
    }
    if (name == "rate") {
      char* end = nullptr;
      std::string a(arg);
      spec.rate = std::strtod(a.c_str(), &end);
      if (a.empty() || *end != '\0') return fail(Error::Format("rate \"{}\"", arg));
      continue;
    }
    int64_t* field = name == "count" ? &spec.count : name == "after" ? &spec.after_bytes : nullptr;
    if (field == nullptr) return fail(Error::Format("unknown option \"{}\"", name));
    auto v = Integer(name, arg);
    if (!v.ok()) return fail(v.err);
    *field = v.value;
  }
  if (Error e = Finish(spec, value)) return fail(e);
  return {spec, {}};
}

Result<FaultSpec> FaultFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return {{}, Error::New("a fault is a JSON object")};
  if (j.contains("spec")) {
    if (!j["spec"].is_string()) return {{}, Error::New("\"spec\" must be text")};
    return ParseFaultSpec(j["spec"].get<std::string>());
  }
  FaultSpec spec;
  try {
    auto op = j.value("operation", nlohmann::json("*"));
    for (const auto& o : op.is_array() ? op : nlohmann::json::array({op})) {
      if (Error e = AddOperation(spec, o.get<std::string>())) return {{}, e};
    }
    if (Error e = SetKind(spec, j.at("kind").get<std::string>())) return {{}, e};
    std::optional<int64_t> value;
    for (const char* field : {"status", "latency_ms", "bytes_per_sec", "stall_ms"}) {
      if (j.contains(field)) value = j[field].get<int64_t>();
    }
    if (spec.kind == FaultKind::kHeader) {
      spec.header_name = CanonicalHeaderName(j.at("header").get<std::string>());
      spec.header_value = j.at("value").get<std::string>();
    }
    spec.after_bytes = j.value("after_bytes", int64_t{-1});
    spec.rate = j.value("rate", 1.0);
    spec.count = j.value("count", int64_t{-1});
    spec.key_glob = j.value("key", "");
    if (Error e = Finish(spec, value)) return {{}, e};
  } catch (const nlohmann::json::exception& e) {
    return {{}, Error::Format("bad fault: {}", e.what())};
  }
  return {spec, {}};
}

std::string FaultText(const FaultSpec& spec) {
  std::string ops;
  for (const auto& op : spec.operations) ops += (ops.empty() ? "" : "+") + op;
  std::string out = fmt::format("{}:{}", ops.empty() ? "*" : ops, KindName(spec.kind));
  switch (spec.kind) {
    case FaultKind::kStatus:
      out += fmt::format("={}", spec.status);
      break;
    case FaultKind::kLatency:
      out += fmt::format("={}", spec.latency_ms);
      break;
    case FaultKind::kBandwidth:
      out += fmt::format("={}", spec.bytes_per_sec);
      break;
    case FaultKind::kStall:
      out += fmt::format("={}", spec.stall_ms);
      break;
    case FaultKind::kHeader:
      out += fmt::format("={}:{}", spec.header_name, spec.header_value);
      break;
    default:
      break;
  }
  if (spec.after_bytes >= 0) out += fmt::format(",after={}", spec.after_bytes);
  if (spec.rate != 1.0) out += fmt::format(",rate={}", spec.rate);
  if (spec.count >= 0) out += fmt::format(",count={}", spec.count);
  if (!spec.key_glob.empty()) out += ",key=" + spec.key_glob;
  return out;
}

int FaultTable::Add(FaultSpec spec) {
  std::lock_guard lock(mu_);
  faults_.push_back({next_id_, std::move(spec)});
  any_ = true;
  return next_id_++;
}

bool FaultTable::Remove(int id) {
  std::lock_guard lock(mu_);
  auto n = std::erase_if(faults_, [id](const Active& a) { return a.id == id; });
  any_ = !faults_.empty();
  return n > 0;
}

void FaultTable::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  any_ = false;
}

nlohmann::json FaultTable::List() const {
  std::lock_guard lock(mu_);
  auto out = nlohmann::json::array();
  for (const auto& a : faults_) {
    out.push_back({{"id", a.id},
                   {"spec", FaultText(a.spec)},
                   {"fired", a.fired},
                   {"remaining", a.spec.count}});
  }
  return out;
}

FaultPlan FaultTable::Decide(std::string_view operation, std::string_view key) {
  FaultPlan plan;
  if (!any_.load(std::memory_order_relaxed)) return plan;
  std::lock_guard lock(mu_);
  std::string k(key);
  for (auto& a : faults_) {
    const FaultSpec& s = a.spec;
    if (s.count == 0) continue;
    if (!s.operations.empty() && !s.operations.count(std::string(operation))) continue;
    if (!s.key_glob.empty() && fnmatch(s.key_glob.c_str(), k.c_str(), 0) != 0) continue;
    if (Terminal(s.kind) && (plan.status != 0 || plan.reset || plan.cut_short || plan.drop)) {
      continue;
    }
    if (s.rate < 1.0 && std::uniform_real_distribution<double>(0, 1)(rng_) >= s.rate) continue;
    if (a.spec.count > 0) --a.spec.count;
    ++a.fired;
    switch (s.kind) {
      case FaultKind::kStatus:
        plan.status = s.status;
        break;
      case FaultKind::kReset:
        plan.reset = true;
        plan.after_bytes = s.after_bytes;
        break;
      case FaultKind::kShort:
        plan.cut_short = true;
        plan.after_bytes = s.after_bytes;
        break;
      case FaultKind::kLatency:
        plan.latency_ms += s.latency_ms;
        break;
      case FaultKind::kBandwidth:
        plan.bytes_per_sec = plan.bytes_per_sec == 0
                                 ? s.bytes_per_sec
                                 : std::min(plan.bytes_per_sec, s.bytes_per_sec);
        break;
      case FaultKind::kDrop:
        plan.drop = true;
        break;
      case FaultKind::kStall:
        plan.stall_ms += s.stall_ms;
        plan.stall_after = s.after_bytes;
        break;
      case FaultKind::kHeader:
        plan.headers.emplace_back(s.header_name, s.header_value);
        break;
      case FaultKind::kFlip:
        plan.flip_at = s.after_bytes;
        break;
    }
  }
  return plan;
}

void Stats::Record(std::string_view operation, int status) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(operation);
  if (it == counts_.end())
    it = counts_.emplace(std::string(operation), std::map<int, int64_t>{}).first;
  ++it->second[status];
}

void Stats::Reset() {
  std::lock_guard lock(mu_);
  counts_.clear();
}

nlohmann::json Stats::ToJson() const {
  std::lock_guard lock(mu_);
  nlohmann::json requests = nlohmann::json::object();
  for (const auto& [op, by_status] : counts_) {
    for (const auto& [status, n] : by_status) requests[op][std::to_string(status)] = n;
  }
  return {{"requests", requests}};
}

}  // namespace veskfs::store
