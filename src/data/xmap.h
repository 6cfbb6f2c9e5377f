// XMap: the interval record of the bytes written into one blob, relative to the blob start.
//
// Intervals never overlap. insert adds only the bytes not yet covered, as new intervals in the
// gaps, so sum() counts each written byte once however often it is written; adjacent
// intervals are not merged and an interval is never removed or shrunk. The ordered map keeps
// the starts ascending, so lookups are binary searches.
//
// Not synchronised: guarded by the owning file's blobMutex like the blob that holds it.
#pragma once

#include <cstdint>
#include <map>

namespace veskfs {

class XMap {
 public:
  // Records that [off, off + length) was written (with a debug line). A length of 0 or less
  // records nothing.
  void insert(int64_t off, int64_t length);
  // insert without the log line, for other users of the record; returns the bytes newly
  // covered.
  int64_t cover(int64_t off, int64_t length);

  // Start plus length of the interval recorded at `start`, which must be recorded.
  int64_t end(int64_t start) const;
  int64_t sum() const { return sum_; }
  // start -> length, ascending by start.
  const std::map<int64_t, int64_t>& intervals() const { return v_; }

 private:
  std::map<int64_t, int64_t> v_;
  int64_t sum_ = 0;
};

}  // namespace veskfs
