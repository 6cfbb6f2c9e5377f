// The file system's description of stored objects: one object (ObjectInfo) and the tree of
// nodes that a directory listing page is turned into (FTreeNode).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace veskfs {

using TimePoint = std::chrono::system_clock::time_point;

// Unix seconds as a TimePoint, held to what the clock can show (the years 1677 to 2262):
// the store's times are outside input, and one beyond the range must not wrap around.
inline TimePoint TimeFromUnix(int64_t unixSeconds) {
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  if (unixSeconds > kMax) return TimePoint::max();
  if (unixSeconds < -kMax) return TimePoint::min();
  return TimePoint(std::chrono::seconds(unixSeconds));
}

// Bit 31 of the mode word: the object is a directory.
inline constexpr uint32_t kModeDirFlag = 0x80000000u;

struct ObjectInfo {
  std::string key;  // full key in the bucket, configured prefix included; may be empty in
                    // the nodes of a file-list tree
  uint64_t size = 0;
  TimePoint mtime{};
  TimePoint ctime{};            // the Unix epoch when the store gave no creation time
  std::optional<uint32_t> uid;  // "fsuid" metadata; unset when absent or unparsable
  std::optional<uint32_t> gid;  // "fsgid" metadata
  // "fsperm" metadata: the mode word, the permission bits with the file type of a link or
  // special file (S_IFMT) or the directory flag.
  std::optional<uint32_t> mode;
  std::optional<TimePoint> fsmtime;  // "fsmtime" metadata: the time set through the volume
  std::optional<uint64_t> rdev;      // "fsrdev" metadata: a device node's number
  // From a file listing, which carries no user metadata: the owner, mode and time fields say
  // nothing about the object, so what is known of it stays.
  bool noUserMeta = false;
  // User metadata: full header names ("X-Zorb-Meta-Fsperm") after headFile, bare names
  // ("fsperm") after an object listing, empty after a file listing.
  std::map<std::string, std::string> metadata;
  std::string storage_class;  // "STANDARD", "IA", "ARCHIVE"; empty when not given
  std::string etag;           // the content's ETag without quotes; empty when not given
};

enum FTreeNodeType : int {
  FTreeFile = 0,
  FTreeDir = 1,
};

// One node of a listing tree. The root stands for the listed prefix and has the empty name.
struct FTreeNode {
  std::string name;  // relative to the parent node
  std::string path;  // from the bucket root
  FTreeNodeType typ = FTreeFile;
  std::map<std::string, FTreeNode, std::less<>> children;  // directories; by name
  ObjectInfo oinfo;                                        // files
};

}  // namespace veskfs
