// The base name of a key path ("dir/name" -> "name"), for messages and part uploads.
#pragma once

#include <string>

namespace veskfs {

inline std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace veskfs
