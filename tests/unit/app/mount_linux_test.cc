// The parts of the mount that need no kernel: the option word and argument list, the
// volume's read-ahead, owner resolution, the start-up's failure on a bad settings file, and
// the stop handler with real signals.
#include "app/mount_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "unit/common/capture_sink.h"

namespace veskfs {
namespace {

// Before main starts any thread, so that every thread of this test program has the stop
// signals blocked and only the stop handler receives them.
const bool kSignalsBlocked = [] {
  BlockStopSignals();
  return true;
}();

TEST(MountOptionsTest, TheWordHandedToTheHost) {
  FSConfig c;
  EXPECT_EQ(MountOptionWord(c),
            "fsname=veskfs,subtype=veskfs,entry_timeout=5,attr_timeout=5,max_read=1048576,"
            "max_threads=32");
  c.dir_info_ttl = 2;
  c.file_info_ttl = 7;
  c.volume_info_ttl = 9;  // no Linux meaning
  c.allow_other = true;
  // -o words never reach the host, but for the kernel's own permission checks.
  c.fuseOptions = {{"allow_other", ""}, {"uid", "5"}, {"default_permissions", ""}, {"ro", ""}};
  const std::string word = MountOptionWord(c);
  EXPECT_EQ(word,
            "fsname=veskfs,subtype=veskfs,entry_timeout=2,attr_timeout=7,allow_other,"
            "default_permissions,ro,max_read=1048576,max_threads=32");
  EXPECT_EQ(MountArgs(c, word), (std::vector<std::string>{"veskfs", "-o", word}));
  c.debugFuse = true;
  EXPECT_EQ(MountArgs(c, word), (std::vector<std::string>{"veskfs", "-o", word, "-d"}));
}

TEST(MountOptionsTest, MinusOneOwnersBecomeTheProcesssIds) {
  FSConfig c;
  FSConfig r = ResolveOwner(c);
  EXPECT_EQ(r.uid, getuid());
  EXPECT_EQ(r.gid, getgid());
  c.uid = 0;
  c.gid = 42;
  r = ResolveOwner(c);
  EXPECT_EQ(r.uid, 0u);
  EXPECT_EQ(r.gid, 42u);
}

TEST(MountOptionsTest, StartupLineNamesEveryField) {
  FSConfig c;
  c.Bucket = "b";
  const std::string line = FormatFSConfig(c);
  EXPECT_TRUE(line.starts_with("{MountPoint: Bucket:b Foreground:false entry_ttl:0s"));
  EXPECT_NE(line.find(" dcache_ttl:5m0s retry:5 parallel:32 etag:50 "), std::string::npos);
  EXPECT_NE(line.find(" fuseOptions:map[] "), std::string::npos);
  EXPECT_TRUE(line.ends_with(" pprof_addr:127.0.0.1:8899}"));
}

TEST(VolumeTest, AnUnreadableSettingsFileEndsTheStartUp) {
  auto sink = std::make_shared<testing::CaptureSink>();
  ResetDlogForTesting(logger::kDebug, sink);
  FSConfig c;
  c.Bucket = "b";
  c.passwd_file = "/nonexistent/veskfs.yaml";
  {
    Volume v(c, "test");
    EXPECT_FALSE(v.init().ok());
  }
  ResetDlogForTesting(logger::kInfo, nullptr);
  int lines = 0;
  for (const std::string& l : sink->lines()) {
    lines += l.find("parse config read file error: ") != std::string::npos;
    lines += l.find("init al error") != std::string::npos;
  }
  EXPECT_EQ(lines, 2);
}

// Counts unmount attempts; the test waits for the n-th.
class Attempts {
 public:
  explicit Attempts(int succeedAt) : succeedAt_(succeedAt) {}
  bool operator()() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    cv_.notify_all();
    return n_ == succeedAt_;
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  const int succeedAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class StopHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDlogForTesting(logger::kInfo, sink); }
  void TearDown() override { ResetDlogForTesting(logger::kInfo, nullptr); }
  bool Logged(const std::string& text) {
    for (const std::string& l : sink->lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
};

TEST_F(StopHandlerTest, TheFirstSignalUnmounts) {
  ASSERT_TRUE(kSignalsBlocked);
  Attempts attempts(1);
  {
    auto stop = RegisterSignalHandler([&] { return attempts(); }, std::chrono::milliseconds(0));
    kill(getpid(), SIGTERM);
    attempts.waitFor(1);
  }
  EXPECT_EQ(attempts.count(), 1);
  EXPECT_TRUE(Logged("try to umount"));
  EXPECT_TRUE(Logged("umount succ terminated"));
}

TEST_F(StopHandlerTest, TenFailedAttemptsLeaveTheVolumeMounted) {
  Attempts attempts(0);  // never succeeds
  {
    auto stop = RegisterSignalHandler([&] { return attempts(); }, std::chrono::milliseconds(0));
    kill(getpid(), SIGINT);
    attempts.waitFor(10);
  }
  EXPECT_EQ(attempts.count(), 10);
  EXPECT_TRUE(Logged("umount error, interrupt"));
  EXPECT_FALSE(Logged("umount succ"));
}

TEST_F(StopHandlerTest, WithoutASignalNothingIsUnmounted) {
  Attempts attempts(1);
  {
    auto stop = RegisterSignalHandler([&] { return attempts(); });
  }
  EXPECT_EQ(attempts.count(), 0);
  EXPECT_FALSE(Logged("try to umount"));
}

}  // namespace
}  // namespace veskfs
