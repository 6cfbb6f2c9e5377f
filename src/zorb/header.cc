/*
 * Puts each name into one canonical form before it touches the map, so what Add and Set store,
 * Values and Get find.
 */
#include "zorb/header.h"

#include <utility>

namespace veskfs::zorb {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Digits clear the flag too: "x-1ab" becomes "X-1ab".
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = map_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

// The pointer refers into the map: a later Add or Set shows through it, and Clear leaves it
// dangling.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace veskfs::zorb
