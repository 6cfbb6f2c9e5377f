// Log files for a volume without a terminal: lines go to <dir>/<name>.<start time>.log, a
// new file is begun every `rotation`, and files of this name older than `max_age` are
// removed as each new one begins. <dir>/<name>.log links to the current file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"

namespace veskfs::logger {

class RotatingFileSink : public Sink {
 public:
  using Clock = std::chrono::system_clock;

  // Creates `dir` (0700) when it is missing and opens the first file. `now` stands for the
  // wall clock in tests.
  static Result<std::shared_ptr<RotatingFileSink>> Open(
      std::string dir, std::string name, Clock::duration rotation, Clock::duration max_age,
      std::function<Clock::time_point()> now = Clock::now);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Called by any logger; begins the next file first when the period is over.
  void Write(std::string_view line) override;

  std::string currentPath();

 private:
  RotatingFileSink(std::string dir, std::string name, Clock::duration rotation,
                   Clock::duration max_age, std::function<Clock::time_point()> now);
  Error beginFile(Clock::time_point t);  // needs mu_
  void prune(Clock::time_point t);       // needs mu_

  const std::string dir_, name_;
  const Clock::duration rotation_, maxAge_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  int fd_ = -1;               // GUARDED_BY(mu_)
  std::string path_;          // GUARDED_BY(mu_)
  Clock::time_point nextAt_;  // GUARDED_BY(mu_): when the next file begins
};

}  // namespace veskfs::logger
