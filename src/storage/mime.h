// Content types sent with uploads, chosen by the key's extension.
#pragma once

#include <string_view>
#include <unordered_map>

namespace veskfs {

// The type of key path k: the text from its last "." (anywhere in k, directories included)
// to the end, looked up with its letter case unchanged; "application/octet-stream" when
// k has no "." or the extension is unknown. Never fails, never allocates; the returned text
// lives as long as the program. Safe from any thread.
std::string_view getMime(std::string_view k);

// Extension (with its ".") to type, built on first use and never changed.
const std::unordered_map<std::string_view, std::string_view>& mimeTypesMap();

}  // namespace veskfs
