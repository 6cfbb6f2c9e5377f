#include "storage/zorb_al.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace veskfs {
namespace {

// Death tests match what the child writes to standard error.
struct StderrSink : logger::Sink {
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

TEST(ZorbALDeathTest, OneOrTwoEndpointHostsEndTheProcess) {
  StorageConfig c;
  c.endpoint = "localhost:1";
  c.no_check = true;
  c.hosts = {"h1", "h2"};
  Perf perf;
  ZorbAL al("b", perf);
  EXPECT_EXIT(
      {
        ResetDlogForTesting(logger::kInfo, std::make_shared<StderrSink>());
        al.init(c);
      },
      ::testing::ExitedWithCode(1),
      "FATAL configure hosts entity is less than 3, hosts:\\[\\]string\\{\"h1\", \"h2\"\\}");
}

}  // namespace
}  // namespace veskfs
