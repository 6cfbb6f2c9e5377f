// The one log line layout of the program, its loggers and the invariant stop.
//
// Every line is "<local time with µs> <LEVEL> <message> <dir/file.cc:line>\n", formatted and
// written whole under the logger's lock so that threads never interleave. The level check
// happens before any formatting, so disabled levels cost one comparison.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veskfs::logger {

inline constexpr uint32_t kPanic = 0;
inline constexpr uint32_t kFatal = 1;
inline constexpr uint32_t kError = 2;
inline constexpr uint32_t kWarning = 3;
inline constexpr uint32_t kInfo = 4;
inline constexpr uint32_t kDebug = 5;
inline constexpr uint32_t kTrace = 6;

// "debug" 5, "info" 4, "warn" 3, "error" 2; any other word 4.
uint32_t LevelFromWord(std::string_view word);
// "PANIC" ... "TRACE"; "UNKNOWN" for other numbers.
std::string_view LevelWord(uint32_t level);

// The package-level level holder: written once by the settings step before any logger exists.
void SetLevel(uint32_t level);
uint32_t Level();

struct Entry {
  std::chrono::system_clock::time_point time;
  uint32_t level = kInfo;
  std::string_view message;
  std::string_view file;  // full source path as the compiler gave it; empty when unknown
  int line = 0;
  const std::map<std::string, std::string>* fields = nullptr;  // never set by the program
};

// CommonLogFormatter: the bytes of one line for an entry.
struct CommonLogFormatter {
  std::string Format(const Entry& entry) const;
};

// The call site field: the last directory component, "/", the base name, ":", the line.
std::string CallSite(std::string_view file, int line);

// Where lines go. Write receives one whole line and is called under the logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};
// Writes all of `bytes` to `fd`, again after an interruption; false when a write fails.
bool WriteAll(int fd, std::string_view bytes);

// The program's output: standard output unless RedirectOutput chose another sink.
std::shared_ptr<Sink> StdoutSink();
// Sends the lines of every logger that writes to StdoutSink to `sink` from now on (nullptr:
// back to standard output). The sink is kept for the rest of the process.
void RedirectOutput(std::shared_ptr<Sink> sink);

// LogHandle: a logger with a fixed level. Safe for concurrent use.
class LogHandle {
 public:
  LogHandle(uint32_t level, std::shared_ptr<Sink> sink);
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;

  bool Enabled(uint32_t level) const { return level <= level_; }
  uint32_t level() const { return level_; }

  // Writes the line when the level is enabled; fatal then exits 1, panic aborts.
  void Log(uint32_t level, std::string_view file, int line, std::string_view message);

  template <typename... Args>
  void Logf(uint32_t level, std::string_view file, int line, fmt::format_string<Args...> f,
            Args&&... args) {
    if (!Enabled(level) && level > kFatal) return;
    Log(level, file, line, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  const uint32_t level_;
  std::shared_ptr<Sink> sink_;
  std::mutex mu_;  // keeps one line whole
};

// Lines that outside input can multiply (one per bogus entry of a hostile listing): per call
// site, the first kBurst lines of each period are written and the others only counted; the
// first line of the next period is followed by how many were left out. Safe for concurrent use.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(10);
  static constexpr uint64_t kBurst = 10;

  // The number of lines left out before this one, or nullopt when this one is left out.
  std::optional<uint64_t> Admit(Clock::time_point now);

 private:
  std::mutex mu_;
  bool started_ = false;   // GUARDED_BY(mu_)
  Clock::time_point end_;  // GUARDED_BY(mu_): end of the current period
  uint64_t written_ = 0;   // GUARDED_BY(mu_): lines written in the current period
  uint64_t left_out_ = 0;  // GUARDED_BY(mu_)
};

// Writes the line when `repeats` admits it, then the count of lines it left out, if any.
void LogRepeated(LogHandle& handle, Repeats& repeats, uint32_t level, std::string_view file,
                 int line, std::string_view message);

// New loggers at the current package level, writing to standard output.
std::unique_ptr<LogHandle> GetLogger();
std::unique_ptr<LogHandle> GetFuseLogger();

}  // namespace veskfs::logger

namespace veskfs {

// Creates dlog, dfuseerrlog and dfuselog, in that order. Called once after the settings.
void InitLogger();
// The file system's logger. Made on first use if InitLogger has not run (tests, tools).
logger::LogHandle& Dlog();
logger::LogHandle& DfuseErrLog();
logger::LogHandle& DfuseLog();

// Test hook: makes Dlog a logger at `level` writing to `sink` (nullptr restores stdout).
void ResetDlogForTesting(uint32_t level, std::shared_ptr<logger::Sink> sink);

// The invariant stop: two error lines, half a second, the fatal line, exit status 1.
[[noreturn]] void AssertFail(std::string_view file, int line, std::string_view function,
                             std::string_view message);

}  // namespace veskfs

#define VESKFS_LOG(handle, lvl, ...)                                    \
  do {                                                                  \
    auto& vlog_handle_ = (handle);                                      \
    if (vlog_handle_.Enabled(lvl) || (lvl) <= ::veskfs::logger::kFatal) \
      vlog_handle_.Logf(lvl, __FILE__, __LINE__, __VA_ARGS__);          \
  } while (0)

// Shorthands on dlog; format strings are fmt's ("{}" where the message tables show %s/%d/%v).
#define LOG_DEBUG(...) VESKFS_LOG(::veskfs::Dlog(), ::veskfs::logger::kDebug, __VA_ARGS__)
#define LOG_INFO(...) VESKFS_LOG(::veskfs::Dlog(), ::veskfs::logger::kInfo, __VA_ARGS__)
#define LOG_WARN(...) VESKFS_LOG(::veskfs::Dlog(), ::veskfs::logger::kWarning, __VA_ARGS__)
#define LOG_ERROR(...) VESKFS_LOG(::veskfs::Dlog(), ::veskfs::logger::kError, __VA_ARGS__)
#define LOG_FATAL(...) VESKFS_LOG(::veskfs::Dlog(), ::veskfs::logger::kFatal, __VA_ARGS__)

// A line that may come in floods, summarised per call site (logger::Repeats).
#define LOG_REPEATED(lvl, ...)                                                            \
  do {                                                                                    \
    auto& vlog_handle_ = ::veskfs::Dlog();                                                \
    if (vlog_handle_.Enabled(lvl)) {                                                      \
      static ::veskfs::logger::Repeats vlog_repeats_;                                     \
      ::veskfs::logger::LogRepeated(vlog_handle_, vlog_repeats_, lvl, __FILE__, __LINE__, \
                                    fmt::format(__VA_ARGS__));                            \
    }                                                                                     \
  } while (0)

// Stops the process when an internal invariant breaks; never returns in that case.
#define VESKFS_ASSERT(cond, ...)                                                               \
  do {                                                                                         \
    if (!(cond)) ::veskfs::AssertFail(__FILE__, __LINE__, __func__, fmt::format(__VA_ARGS__)); \
  } while (0)
