#include "zorb/utils.h"

namespace veskfs::zorb::json {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Decoder::Mismatch(const Json& got, std::string_view where, std::string_view want) {
  if (err) return;
  err = Error::Format("json: cannot unmarshal {} into field {} of type {}", TypeName(got), where,
                      want);
}

void Decode(Decoder& d, const Json& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) return d.Mismatch(j, where, "string");
  out = j.get_ref<const std::string&>();
}

void Decode(Decoder& d, const Json& j, int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get<uint64_t>());
  } else if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
  } else {
    d.Mismatch(j, where, "int64");
  }
}

void Decode(Decoder& d, const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return d.Mismatch(j, where, "bool");
  out = j.get<bool>();
}

void Decode(Decoder& d, const Json& j, std::map<std::string, std::string>& out,
            std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.Mismatch(j, where, "map[string]string");
  for (const auto& [key, value] : j.items()) {
    std::string v;
    Decoder one;
    Decode(one, value, v, where);
    if (one.err) {
      d.Mismatch(value, where, "string");
      continue;
    }
    out[key] = std::move(v);
  }
}

Error Parse(std::string_view text, Json& out) {
  try {
    out = Json::parse(text.begin(), text.end());
    return Error();
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the readable part.
    size_t close = what.find("] ");
    return Error::New(std::string(close == std::string_view::npos ? what : what.substr(close + 2)));
  }
}

std::string Pretty(const Json& j) {
  try {
    return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const Json::exception&) {
    return std::string();
  }
}

}  // namespace veskfs::zorb::json
