// JSON for the client's records (internal to this library; include only from .cc files).
//
// Reading follows the store's replies: keys are matched without regard to letter case,
// unknown keys and nulls are ignored, and a value of the wrong type skips that field while
// the rest is still decoded (the first mismatch is reported). Writing keeps the fields in
// declaration order and leaves empty fields out where the record's schema says so.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"

namespace veskfs::zorb::json {

using Json = nlohmann::ordered_json;

template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
constexpr Field<R, M> F(std::string_view key, M R::*member) {
  return {key, member};
}

// Specialised per record: kName, kOmitEmpty and kFields (a tuple of F(...)).
template <typename R>
struct Schema;

template <typename R>
concept Record = requires {
  Schema<R>::kFields;
};

bool EqualFold(std::string_view a, std::string_view b);

// Collects the first type mismatch of one decoding.
struct Decoder {
  Error err;
  void Mismatch(const Json& got, std::string_view where, std::string_view want);
};

void Decode(Decoder& d, const Json& j, std::string& out, std::string_view where);
void Decode(Decoder& d, const Json& j, int64_t& out, std::string_view where);
void Decode(Decoder& d, const Json& j, bool& out, std::string_view where);
void Decode(Decoder& d, const Json& j, std::map<std::string, std::string>& out,
            std::string_view where);

template <Record R>
void Decode(Decoder& d, const Json& j, R& out, std::string_view where);

template <typename T>
void Decode(Decoder& d, const Json& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_array()) return d.Mismatch(j, where, "array");
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    out.emplace_back();
    Decode(d, item, out.back(), where);
  }
}

template <Record R>
void Decode(Decoder& d, const Json& j, R& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.Mismatch(j, where, Schema<R>::kName);
  for (const auto& item : j.items()) {
    // Named references, not a structured binding: clang before 16 cannot capture those.
    const std::string& key = item.key();
    const Json& value = item.value();
    std::apply(
        [&](const auto&... field) {
          bool matched = false;
          auto one = [&](const auto& f) {
            if (matched || !EqualFold(key, f.key)) return;
            matched = true;
            std::string at = std::string(Schema<R>::kName) + "." + std::string(f.key);
            Decode(d, value, out.*(f.member), at);
          };
          (one(field), ...);
        },
        Schema<R>::kFields);
  }
}

// Parses text: a syntax error returns the reader's error and leaves `out` as it was.
Error Parse(std::string_view text, Json& out);

template <Record R>
Error Unmarshal(std::string_view text, R& out) {
  Json j;
  if (Error err = Parse(text, j)) return err;
  Decoder d;
  Decode(d, j, out, Schema<R>::kName);
  return d.err;
}

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
template <typename C>
requires requires(const C& c) { c.empty(); }
bool IsEmpty(const C& c) { return c.empty(); }

inline Json Encode(const std::string& v) { return v; }
inline Json Encode(int64_t v) { return v; }
inline Json Encode(bool v) { return v; }
inline Json Encode(const std::map<std::string, std::string>& v) {
  Json out = Json::object();
  for (const auto& [k, s] : v) out[k] = s;
  return out;
}
template <Record R>
Json Encode(const R& r);
template <typename T>
Json Encode(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(Encode(item));
  return out;
}
template <Record R>
Json Encode(const R& r) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& v = r.*(f.member);
          if (Schema<R>::kOmitEmpty && IsEmpty(v)) return;
          out[std::string(f.key)] = Encode(v);
        };
        (one(field), ...);
      },
      Schema<R>::kFields);
  return out;
}

// Indented by one space per level, then "\n"; empty when the value cannot be encoded.
std::string Pretty(const Json& j);

}  // namespace veskfs::zorb::json
