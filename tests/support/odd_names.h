// Names that have broken file systems on object stores before: every byte that URL paths,
// query strings, headers or JSON treat specially, and lengths around NAME_MAX. Storage and
// file system tests run their round trips over this table. Names that are not UTF-8 are a
// table of their own: the store's JSON listings cannot carry them back.
#pragma once

#include <string>
#include <vector>

namespace veskfs::testing {

struct OddName {
  std::string what;  // for test messages
  std::string name;  // one path component: never "/" and never empty
};

inline std::vector<OddName> OddNames() {
  return {
      {"254 bytes", std::string(254, 'm')},
      {"255 bytes", std::string(255, 'n')},
      {"256 bytes", std::string(256, 'o')},
      {"1000 bytes", std::string(1000, 'p')},
      {"space", "with space"},
      {"leading and trailing space", " padded "},
      {"percent", "100%"},
      {"escaped slash", "a%2Fb"},
      {"bad escape", "%zz%"},
      {"hash", "a#b"},
      {"question mark", "q?x=1"},
      {"plus", "a+b"},
      {"ampersand and equals", "a&b=c"},
      {"semicolon, comma, colon, at", ";,:@$"},
      {"backslash", "back\\slash"},
      {"quotes", "it's \"quoted\""},
      {"brackets", "<[{x}]>"},
      {"tab", "tab\there"},
      {"UTF-8", "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80"},
      {"dots", "..x."},
      {"tilde and star", "~*"},
  };
}

// Byte sequences that are not well-formed UTF-8.
inline std::vector<OddName> NotUtf8Names() {
  return {
      {"Latin-1", "caf\xe9"},
      {"stray bytes", "bad\xff\xfe\x80"},
      {"overlong slash", "a\xc0\xaf-b"},
      {"surrogate", "s\xed\xa0\x80"},
      {"cut short", "\xe6\x96"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
  };
}

}  // namespace veskfs::testing
