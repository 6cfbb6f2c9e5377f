#include "common/logger.h"

#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "common/duration.h"

namespace veskfs::logger {

namespace {

std::atomic<uint32_t> g_level{kInfo};

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // A failed write is the platform's concern, not ours.
  void Write(std::string_view line) override { WriteAll(fd_, line); }

 private:
  int fd_;
};

// Forwards to the sink RedirectOutput chose; sinks it has used are never freed, since a
// thread may be writing through one while another is chosen.
class OutputSink : public Sink {
 public:
  OutputSink() : stdout_(std::make_shared<FdSink>(STDOUT_FILENO)) { target_ = stdout_.get(); }
  void Write(std::string_view line) override {
    target_.load(std::memory_order_acquire)->Write(line);
  }
  void Redirect(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> lock(mu_);
    Sink* next = sink ? sink.get() : stdout_.get();
    if (sink) kept_.push_back(std::move(sink));
    target_.store(next, std::memory_order_release);
  }

 private:
  const std::shared_ptr<Sink> stdout_;
  std::atomic<Sink*> target_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Sink>> kept_;  // GUARDED_BY(mu_)
};

OutputSink& Output() {
  static auto* sink = new OutputSink();  // never destroyed: threads may log during exit
  return *sink;
}

// Local time "YYYY-MM-DD HH:MM:SS" is cached per thread for the current second, since
// localtime_r takes a global lock and most lines share their second with the previous one.
void AppendTimestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long micros = static_cast<long>(us % 1000000);
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  thread_local time_t cached_secs = -1;
  thread_local char cached[32];
  if (secs != cached_secs) {
    struct tm tm;
    localtime_r(&secs, &tm);
    strftime(cached, sizeof(cached), "%Y-%m-%d %H:%M:%S", &tm);
    cached_secs = secs;
  }
  fmt::format_to(std::back_inserter(out), "{}.{:06d}", cached, micros);
}

}  // namespace

uint32_t LevelFromWord(std::string_view word) {
  if (word == "debug") return kDebug;
  if (word == "info") return kInfo;
  if (word == "warn") return kWarning;
  if (word == "error") return kError;
  return kInfo;
}

std::string_view LevelWord(uint32_t level) {
  switch (level) {
    case kPanic:
      return "PANIC";
    case kFatal:
      return "FATAL";
    case kError:
      return "ERROR";
    case kWarning:
      return "WARNING";
    case kInfo:
      return "INFO";
    case kDebug:
      return "DEBUG";
    case kTrace:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

void SetLevel(uint32_t level) { g_level.store(level, std::memory_order_relaxed); }
uint32_t Level() { return g_level.load(std::memory_order_relaxed); }

std::string CallSite(std::string_view file, int line) {
  if (file.empty()) return "";
  size_t base = file.rfind('/');
  std::string_view shown = file;
  if (base != std::string_view::npos && base > 0) {
    size_t dir = file.rfind('/', base - 1);
    shown = dir == std::string_view::npos ? file : file.substr(dir + 1);
  }
  return fmt::format("{}:{}", shown, line);
}

std::string CommonLogFormatter::Format(const Entry& e) const {
  fmt::memory_buffer out;
  AppendTimestamp(out, e.time);
  fmt::format_to(std::back_inserter(out), " {} {} {}", LevelWord(e.level), e.message,
                 CallSite(e.file, e.line));
  if (e.fields && !e.fields->empty()) {
    fmt::format_to(std::back_inserter(out), " map[");
    bool first = true;
    for (const auto& [k, v] : *e.fields) {  // std::map: sorted keys
      fmt::format_to(std::back_inserter(out), "{}{}:{}", first ? "" : " ", k, v);
      first = false;
    }
    out.push_back(']');
  }
  out.push_back('\n');
  return std::string(out.data(), out.size());
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::shared_ptr<Sink> StdoutSink() {
  // Aliases the never-freed output sink.
  static auto* sink = new std::shared_ptr<Sink>(std::shared_ptr<Sink>{}, &Output());
  return *sink;
}

void RedirectOutput(std::shared_ptr<Sink> sink) { Output().Redirect(std::move(sink)); }

LogHandle::LogHandle(uint32_t level, std::shared_ptr<Sink> sink)
    : level_(level), sink_(sink ? std::move(sink) : StdoutSink()) {}

void LogHandle::Log(uint32_t level, std::string_view file, int line, std::string_view message) {
  if (Enabled(level) || level <= kFatal) {
    Entry e{std::chrono::system_clock::now(), level, message, file, line, nullptr};
    std::string text = CommonLogFormatter{}.Format(e);
    std::lock_guard<std::mutex> lock(mu_);
    sink_->Write(text);
  }
  if (level == kFatal) _exit(1);
  if (level == kPanic) std::abort();
}

std::optional<uint64_t> Repeats::Admit(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_ || now >= end_) {
    started_ = true;
    end_ = now + kPeriod;
    written_ = 0;
  }
  if (written_ == kBurst) {
    ++left_out_;
    return std::nullopt;
  }
  ++written_;
  return std::exchange(left_out_, 0);
}

void LogRepeated(LogHandle& handle, Repeats& repeats, uint32_t level, std::string_view file,
                 int line, std::string_view message) {
  std::optional<uint64_t> left = repeats.Admit(Repeats::Clock::now());
  if (!left) return;
  handle.Log(level, file, line, message);
  if (*left > 0) {
    handle.Logf(level, file, line, "{} more lines like the one above were left out in the last {}",
                *left, FormatDuration(std::chrono::duration_cast<Nanos>(Repeats::kPeriod)));
  }
}

std::unique_ptr<LogHandle> GetLogger() { return std::make_unique<LogHandle>(Level(), nullptr); }
std::unique_ptr<LogHandle> GetFuseLogger() { return std::make_unique<LogHandle>(Level(), nullptr); }

}  // namespace veskfs::logger

namespace veskfs {

namespace {
struct Loggers {
  std::mutex mu;
  std::unique_ptr<logger::LogHandle> dlog, dfuseerrlog, dfuselog;
  std::atomic<logger::LogHandle*> fast{nullptr};
};
Loggers& L() {
  static auto* l = new Loggers();  // never destroyed: threads may log during exit
  return *l;
}
logger::LogHandle& Ensure(std::unique_ptr<logger::LogHandle>& slot, bool fuse) {
  std::lock_guard<std::mutex> lock(L().mu);
  if (!slot) slot = fuse ? logger::GetFuseLogger() : logger::GetLogger();
  return *slot;
}
}  // namespace

void InitLogger() {
  Loggers& l = L();
  std::lock_guard<std::mutex> lock(l.mu);
  l.dlog = logger::GetLogger();
  l.dfuseerrlog = logger::GetLogger();
  l.dfuselog = logger::GetFuseLogger();
  l.fast.store(l.dlog.get(), std::memory_order_release);
}

logger::LogHandle& Dlog() {
  if (auto* p = L().fast.load(std::memory_order_acquire)) return *p;
  logger::LogHandle& h = Ensure(L().dlog, false);
  L().fast.store(&h, std::memory_order_release);
  return h;
}
logger::LogHandle& DfuseErrLog() { return Ensure(L().dfuseerrlog, false); }
logger::LogHandle& DfuseLog() { return Ensure(L().dfuselog, true); }

void ResetDlogForTesting(uint32_t level, std::shared_ptr<logger::Sink> sink) {
  Loggers& l = L();
  std::lock_guard<std::mutex> lock(l.mu);
  // The old logger is kept alive: another thread may still hold a reference to it.
  static auto* retired = new std::vector<std::unique_ptr<logger::LogHandle>>();
  if (l.dlog) retired->push_back(std::move(l.dlog));
  l.dlog = std::make_unique<logger::LogHandle>(level, std::move(sink));
  l.fast.store(l.dlog.get(), std::memory_order_release);
}

void AssertFail(std::string_view file, int line, std::string_view function,
                std::string_view message) {
  auto& log = Dlog();
  log.Logf(logger::kError, file, line, "ASSERT: {}:{} {}", file, line, function);
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string stack;
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += symbols[i];
      stack += '\n';
    }
    free(symbols);
  }
  if (stack.size() > 4096) stack.resize(4096);
  log.Logf(logger::kError, file, line, "PANIC STACK: \n{}", stack);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log.Log(logger::kFatal, file, line, message);
  _exit(1);  // Log exits already; this keeps the noreturn promise
}

}  // namespace veskfs
