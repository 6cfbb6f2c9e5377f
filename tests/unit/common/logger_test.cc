#include "common/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "unit/common/capture_sink.h"

namespace veskfs {
namespace {

using testing::CaptureSink;

TEST(LoggerTest, LevelWords) {
  struct Case {
    const char* word;
    uint32_t level;
  } cases[] = {{"debug", 5}, {"info", 4},  {"warn", 3}, {"error", 2},
               {"trace", 4}, {"fatal", 4}, {"", 4},     {"WARN", 4}};
  for (const auto& c : cases) EXPECT_EQ(logger::LevelFromWord(c.word), c.level) << c.word;
  EXPECT_EQ(logger::LevelWord(3), "WARNING");
  EXPECT_EQ(logger::LevelWord(99), "UNKNOWN");
}

TEST(LoggerTest, LineLayout) {
  logger::Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = logger::kInfo;
  e.message = "hello world";
  e.file = "/some/long/path/internal/veskfs.cc";
  e.line = 412;
  std::string line = logger::CommonLogFormatter{}.Format(e);
  std::regex want(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INFO hello world internal/veskfs\.cc:412\n$)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;

  e.file = "";
  line = logger::CommonLogFormatter{}.Format(e);
  EXPECT_TRUE(line.ends_with(" INFO hello world \n")) << line;

  e.message = "ends in newline\n";
  e.file = "a/b.cc";
  line = logger::CommonLogFormatter{}.Format(e);
  EXPECT_TRUE(line.ends_with("ends in newline\n a/b.cc:412\n")) << line;

  std::map<std::string, std::string> fields{{"z", "1"}, {"a", "2"}};
  e.message = "m";
  e.fields = &fields;
  line = logger::CommonLogFormatter{}.Format(e);
  EXPECT_TRUE(line.ends_with(" m a/b.cc:412 map[a:2 z:1]\n")) << line;
}

TEST(LoggerTest, CallSiteKeepsOneDirectory) {
  EXPECT_EQ(logger::CallSite("/x/y/src/fs/inode.cc", 7), "fs/inode.cc:7");
  EXPECT_EQ(logger::CallSite("inode.cc", 7), "inode.cc:7");
  EXPECT_EQ(logger::CallSite("fs/inode.cc", 7), "fs/inode.cc:7");
}

TEST(LoggerTest, LevelFiltersAndLinesStayWhole) {
  auto sink = std::make_shared<CaptureSink>();
  logger::LogHandle log(logger::kWarning, sink);
  VESKFS_LOG(log, logger::kInfo, "dropped {}", 1);
  VESKFS_LOG(log, logger::kDebug, "dropped {}", 2);
  VESKFS_LOG(log, logger::kWarning, "kept {}", 3);
  VESKFS_LOG(log, logger::kError, "kept {}", 4);
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARNING kept 3 common/logger_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR kept 4 "), std::string::npos);

  logger::LogHandle many(logger::kInfo, sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) VESKFS_LOG(many, logger::kInfo, "thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u + 1600u);
  std::regex whole(R"(^.* INFO thread \d line \d+ common/logger_test\.cc:\d+\n$)");
  for (size_t i = 2; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], whole));
}

TEST(RepeatsTest, WritesABurstPerPeriodAndCountsTheRest) {
  using logger::Repeats;
  Repeats r;
  const Repeats::Clock::time_point t0{};
  for (uint64_t i = 0; i < Repeats::kBurst; ++i) EXPECT_EQ(r.Admit(t0), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(r.Admit(t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(r.Admit(t0 + Repeats::kPeriod - std::chrono::nanoseconds(1)));
  EXPECT_EQ(r.Admit(t0 + Repeats::kPeriod), 1001u);
  EXPECT_EQ(r.Admit(t0 + Repeats::kPeriod), 0u);
  EXPECT_EQ(r.Admit(t0 + 5 * Repeats::kPeriod), 0u);
}

TEST(RepeatsTest, AFloodFromOneCallSiteBecomesABurstOfLines) {
  auto sink = std::make_shared<CaptureSink>();
  ResetDlogForTesting(logger::kInfo, sink);
  for (int i = 0; i < 5000; ++i) LOG_REPEATED(logger::kWarning, "bogus entry {}", i);
  LOG_REPEATED(logger::kDebug, "below the level {}", 1);
  ResetDlogForTesting(logger::kInfo, nullptr);
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), logger::Repeats::kBurst);
  EXPECT_NE(lines[0].find(" WARNING bogus entry 0 common/logger_test.cc:"), std::string::npos);
  EXPECT_NE(lines.back().find(" WARNING bogus entry 9 "), std::string::npos);
}

// Runs fn in a child process with its stdout in a pipe; returns the output and exit status.
std::pair<std::string, int> RunChild(void (*fn)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    fn();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(AssertTest, FalseConditionStopsWithThreeLines) {
  auto start = std::chrono::steady_clock::now();
  auto [out, status] = RunChild([] {
    ResetDlogForTesting(logger::kInfo, nullptr);
    VESKFS_ASSERT(1 + 1 == 3, "count below zero: {}", -1);
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  EXPECT_NE(out.find(" ERROR ASSERT: "), std::string::npos) << out;
  size_t stack = out.find(" ERROR PANIC STACK: \n");
  ASSERT_NE(stack, std::string::npos) << out;
  size_t fatal = out.find(" FATAL count below zero: -1 common/logger_test.cc:");
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(stack, fatal);
  EXPECT_LE(fatal - stack, 4096u + 200u);  // stack text is cut at 4096 bytes
}

TEST(AssertTest, TrueConditionWritesNothing) {
  auto [out, status] = RunChild([] {
    ResetDlogForTesting(logger::kDebug, nullptr);
    VESKFS_ASSERT(true, "never");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace veskfs
