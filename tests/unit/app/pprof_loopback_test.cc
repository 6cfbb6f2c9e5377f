// Where the profiling endpoint listens: only on loopback unless an address says otherwise.
// The kernel's socket table is the witness, so the test needs no second network interface.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/pprof/pprof_server.h"
#include "common/config.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

// Local addresses (hex, as /proc/net/tcp{,6} write them) of the listening sockets on port.
std::set<std::string> Listeners(uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        out.insert(local.substr(0, colon));
      }
    }
  }
  return out;
}

Result<std::unique_ptr<PprofServer>> StartOnFreePort(const std::string& addr) {
  std::string host = addr.substr(0, addr.rfind(':'));
  return PprofServer::Start(host + ":0", nullptr);
}

TEST(PprofListenTest, TheDefaultAddressIsLoopbackOnly) {
  testing::LogCapture log;
  const std::string addr = FSConfig{}.pprof_addr;
  EXPECT_EQ(addr, "127.0.0.1:8899");
  Result<std::unique_ptr<PprofServer>> r = StartOnFreePort(addr);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Listeners(r.value->port()), std::set<std::string>{"0100007F"});
  EXPECT_FALSE(log.Logged("beyond this host"));
}

TEST(PprofListenTest, OtherAddressesOnlyWhenAsked) {
  Result<std::unique_ptr<PprofServer>> v6 = PprofServer::Start("[::1]:0", nullptr);
  if (v6.ok()) {
    EXPECT_EQ(Listeners(v6.value->port()),
              std::set<std::string>{"00000000000000000000000001000000"});
  }
  testing::LogCapture log;
  Result<std::unique_ptr<PprofServer>> all = PprofServer::Start(":0", nullptr);
  EXPECT_TRUE(log.Logged("WARNING pprof server listens on :0, beyond this host"));
  ASSERT_TRUE(all.ok()) << all.err.message();
  std::set<std::string> where = Listeners(all.value->port());
  EXPECT_TRUE(where.contains("00000000") || where.contains(std::string(32, '0')))
      << "listens on " << *where.begin();
}

}  // namespace
}  // namespace veskfs
