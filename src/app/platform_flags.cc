#include "app/platform_flags.h"

#include <cmath>
#include <limits>

namespace veskfs {

namespace {

// Whole seconds of a time-out flag: the fraction is cut off; values past the integer range
// stop at its ends.
int64_t WholeSeconds(double seconds) {
  double t = std::trunc(seconds);
  if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace

void FillPlatformFlags(std::vector<cli::Flag>& flags, FlagSections& sections) {
  std::vector<cli::Flag> platform = {
      cli::FloatFlag("dir_info_timeout", kDefaultInfoTimeout,
                     "The expiration time of the directory information, in seconds"),
      cli::FloatFlag("file_info_timeout", kDefaultInfoTimeout,
                     "File information expiration time, in seconds"),
      cli::FloatFlag("volume_info_timeout", kDefaultInfoTimeout,
                     "Volume information expiration time, in seconds"),
      cli::BoolFlag("case_insensitive", "Is case sensitive"),
      cli::BoolFlag("keep_filecache", "keep filecache"),
      cli::BoolFlag("disable_writeback",
                    "Use per-handle sequential writers instead of the write-back cache"),
  };
  for (auto& f : platform) {
    sections[f.name] = "winfsp";
    flags.push_back(std::move(f));
  }
  sections["o"] = "winfsp";
}

void FillConfig(const cli::Context& c, FSConfig& config) {
  config.dir_info_ttl = WholeSeconds(c.Float64("dir_info_timeout"));
  config.file_info_ttl = WholeSeconds(c.Float64("file_info_timeout"));
  config.volume_info_ttl = WholeSeconds(c.Float64("volume_info_timeout"));
  config.case_insensitive = c.Bool("case_insensitive");
  config.keep_pagecache = c.Bool("keep_filecache");
  // The settings file's writeback key may still turn it back on.
  config.writeback = !c.Bool("disable_writeback");
}

}  // namespace veskfs
