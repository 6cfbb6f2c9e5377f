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

TEST(ZorbALTest, MalformedEndpointsAndHostsFailInit) {
  const struct {
    const char* endpoint;
    std::vector<std::string> hosts;
    const char* error;
  } cases[] = {
      {"ftp://s", {}, "endpoint \"ftp://s\": the scheme must be http:// or https://"},
      {"https://s",
       {"https://a", "http://b", "c"},
       "hosts: \"http://b\" does not use the endpoint's scheme https"},
      {"s",
       {"a", "b:0", "c"},
       "hosts: endpoint \"b:0\": the port must be a number from 1 to 65535"},
  };
  for (const auto& t : cases) {
    StorageConfig c;
    c.endpoint = t.endpoint;
    c.hosts = t.hosts;
    c.no_check = true;
    Perf perf;
    ZorbAL al("b", perf);
    EXPECT_EQ(al.init(c).message(), t.error);
    EXPECT_EQ(al.endpoints(), nullptr);
  }
}

}  // namespace
}  // namespace veskfs
