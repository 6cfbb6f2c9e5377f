#include "storage/mime.h"

#include <gtest/gtest.h>

#include <set>

namespace veskfs {
namespace {

TEST(MimeTest, TypeByLastExtension) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"photo.JPG", "application/octet-stream"},  // case is not folded
      {"archive.tar.gz", "application/x-gzip"},
      {"a/b/README", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"old.d/data", "application/octet-stream"},  // the extension is ".d/data"
      {"a.b/notes.txt", "text/plain"},
      {".log", "text/plain"},
      {"name.", "application/octet-stream"},
      {"data.json", "application/octet-stream"},
      {"report.docx", "application/octet-stream"},
      {"film.mkv", "application/octet-stream"},
      {"playlist.m3u8", "application/x-mpegURL"},
      {"segment.ts", "video/MP2T"},
      {"tool.py", "text/x-script.phyton"},
      {"pkg.mc$", "application/x-magic-cap-package-1.0"},
      {"dir/plan.dwg", "application/acad"},
      {"scene.xmz", "xgl/movie"},
  };
  for (const auto& c : cases) EXPECT_EQ(getMime(c.key), c.want) << c.key;
}

TEST(MimeTest, TableIsWhole) {
  const auto& map = mimeTypesMap();
  EXPECT_EQ(map.size(), 445u);  // fewer would mean a repeated extension
  std::set<std::string_view> types;
  for (const auto& [ext, type] : map) {
    EXPECT_TRUE(ext.starts_with('.')) << ext;
    types.insert(type);
  }
  EXPECT_EQ(types.size(), 304u);
}

}  // namespace
}  // namespace veskfs
