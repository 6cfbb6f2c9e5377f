#include "common/log_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace veskfs::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veskfs-log-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    dir_ = root_ + "/logs";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root_, dir_;
  RotatingFileSink::Clock::time_point now_ = RotatingFileSink::Clock::now();
};

TEST_F(LogFileTest, LinesGoToAFilePerPeriodAndOldFilesArePruned) {
  auto r = RotatingFileSink::Open(dir_, "veskfs", 1h, 3h, [this] { return now_; });
  ASSERT_TRUE(r.ok()) << r.err.message();
  RotatingFileSink& sink = *r.value;
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "made for the owner only";

  const std::string first = sink.currentPath();
  sink.Write("one\n");
  now_ += 59min;
  sink.Write("two\n");
  EXPECT_EQ(sink.currentPath(), first);
  EXPECT_EQ(Read(first), "one\ntwo\n");
  EXPECT_EQ(Read(dir_ + "/veskfs.log"), "one\ntwo\n") << "the link names the current file";
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  now_ += 1min;
  sink.Write("three\n");
  const std::string second = sink.currentPath();
  EXPECT_NE(second, first);
  EXPECT_EQ(Read(second), "three\n");
  EXPECT_EQ(Read(dir_ + "/veskfs.log"), "three\n");
  EXPECT_EQ(Files().size(), 3u) << "two files and the link";

  // Older than max_age by their modification time: removed as the next file begins. Other
  // names in the directory stay.
  std::ofstream(dir_ + "/other.txt") << "x";
  const auto old = RotatingFileSink::Clock::to_time_t(now_ - 4h);
  struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, first.c_str(), times, 0), 0);
  now_ += 1h;
  sink.Write("four\n");
  const std::set<std::string> files = Files();
  EXPECT_FALSE(files.contains(fs::path(first).filename().string()));
  EXPECT_TRUE(files.contains(fs::path(second).filename().string()));
  EXPECT_TRUE(files.contains("other.txt"));
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(LogFileTest, ADirectoryThatCannotBeMadeIsAnError) {
  std::ofstream(root_ + "/file") << "x";
  auto r = RotatingFileSink::Open(root_ + "/file/logs", "veskfs", 1h, 3h);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find(root_ + "/file/logs"), std::string::npos) << r.err.message();
}

}  // namespace
}  // namespace veskfs::logger
