// HTTP header maps keyed by canonical names ("content-md5" is stored as "Content-Md5").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veskfs::zorb {

// The first letter and every letter after a "-" upper case, all other letters lower case.
std::string CanonicalHeaderKey(std::string_view name);

// Header: name to the list of its values, in the order they were added. Names are
// canonicalised on every call, so lookups are case-insensitive. Not synchronised.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Appends a value.
  void Add(std::string_view name, std::string value);
  // Replaces all values with one.
  void Set(std::string_view name, std::string value);
  // The first value, or the empty text when the header is absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Clear() { map_.clear(); }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map map_;
};

}  // namespace veskfs::zorb
