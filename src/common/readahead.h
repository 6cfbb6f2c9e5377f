// Readahead: the per-handle detector of sequential reads that decides when to fetch ahead.
//
// A read that starts exactly where the previous read of the handle ended continues a run.
// The first read of a run (and a run's first read at offset 0, since the last position starts
// at 0) issues a window of the full size just past its end; each later window starts where
// the previous one ended and is issued once a read ends at or past the middle of the current
// one. A read elsewhere ends the run and issues nothing. Windows are cut at the limit (the
// file size), and nothing is issued once a read or the windows reach it.
//
// One per file handle. Safe for concurrent use: Update takes the record's own lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace veskfs {

class Readahead {
 public:
  struct Window {
    uint64_t start = 0;  // 0 with length 0: no read-ahead is due
    int64_t length = 0;
  };

  // Starts afresh with windows of `max` bytes (0: never read ahead).
  void Init(uint64_t max);
  // Accounts a read of `size` bytes at `offset` of a file of `limit` bytes and returns the
  // window to fetch now, if any.
  Window Update(uint64_t offset, int64_t size, uint64_t limit);

 private:
  std::mutex mutex;
  // All guarded by mutex.
  uint64_t last_pos = 0;               // end of the previous read
  int consec_read = 0;                 // reads in a row that started at last_pos
  int trigger_req = 1;                 // reads in a row needed before the first window
  uint64_t consec_read_bytes = 0;      // bytes of the current run
  uint64_t readahead_trigger_pos = 0;  // a read ending here or later issues the next window
  uint64_t readahead_pos = 0;          // end of the last window, where the next one starts
  uint64_t readahead_size = 0;         // size of the last window; 0 before a run's first
  uint64_t max_readahead_size = 0;
};

}  // namespace veskfs
