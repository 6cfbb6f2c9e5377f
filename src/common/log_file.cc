#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace veskfs::logger {

namespace {

std::string Stamp(RotatingFileSink::Clock::time_point t) {
  const time_t secs = RotatingFileSink::Clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Open(
    std::string dir, std::string name, Clock::duration rotation, Clock::duration max_age,
    std::function<Clock::time_point()> now) {
  if (dir.empty()) return {nullptr, Error::New("log_dir is empty")};
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return {nullptr, Error::Format("log_dir {}: {}", dir, ec.message())};
    ::chmod(dir.c_str(), 0700);
  }
  std::shared_ptr<RotatingFileSink> sink(
      new RotatingFileSink(std::move(dir), std::move(name), rotation, max_age, std::move(now)));
  std::lock_guard<std::mutex> lock(sink->mu_);
  if (Error e = sink->beginFile(sink->now_())) return {nullptr, e};
  return {sink, {}};
}

RotatingFileSink::RotatingFileSink(std::string dir, std::string name, Clock::duration rotation,
                                   Clock::duration max_age, std::function<Clock::time_point()> now)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      rotation_(rotation),
      maxAge_(max_age),
      now_(std::move(now)) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileSink::currentPath() {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

Error RotatingFileSink::beginFile(Clock::time_point t) {
  std::string path = dir_ + "/" + name_ + "." + Stamp(t) + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("log file {}: {}", path, SysError(errno).message());
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  // A period of 0 (or less) would begin a file per line: such a setting means no rotation.
  nextAt_ = rotation_ > Clock::duration::zero() ? t + rotation_ : Clock::time_point::max();
  const std::string link = dir_ + "/" + name_ + ".log";
  const std::string tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(std::filesystem::path(path_).filename().c_str(), tmp.c_str()) == 0) {
    ::rename(tmp.c_str(), link.c_str());
  }
  prune(t);
  return {};
}

void RotatingFileSink::prune(Clock::time_point t) {
  if (maxAge_ <= Clock::duration::zero()) return;
  const std::string prefix = name_ + ".";
  std::error_code ec;
  std::vector<std::filesystem::path> old;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string file = e.path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".log") || e.path() == path_) continue;
    if (file.size() != prefix.size() + 15 + 4) continue;  // <name>.YYYYmmdd-HHMMSS.log
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (Clock::from_time_t(st.st_mtime) + maxAge_ < t) old.push_back(e.path());
  }
  for (const auto& p : old) std::filesystem::remove(p, ec);
}

void RotatingFileSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point t = now_();
  if (t >= nextAt_) beginFile(t);  // on failure the current file goes on
  WriteAll(fd_, line);             // a full disk loses lines, never the volume
}

}  // namespace veskfs::logger
