// A vesk-store child process for one test.
//
// It runs in memory on a free loopback port with a control listener, a generated account
// and one bucket, and is stopped (SIGTERM, then SIGKILL) in the destructor. Clients reach it
// at endpoint() = "localhost:PORT": the bucket is BUCKET.localhost:PORT, which curl resolves
// to loopback by itself.
//
//   veskfs::testing::StoreProcess store;
//   ASSERT_TRUE(store.ok()) << store.error();
//   store.AddFault("get:status=503,count=1");
//   ... EXPECT_EQ(store.Count("head"), 1);
//
// Thread safety: one test thread drives this object; the server itself serves any number of
// client threads. The child is also sent SIGTERM when the thread that started it ends (so a
// crashed test leaves no server behind): start it on the thread that runs the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace veskfs::testing {

class StoreProcess {
 public:
  struct Options {
    // Added to the command line, e.g. {"--blk-size", "1048576"}; with "--data DIR" the
    // store keeps its objects in DIR instead of memory.
    std::vector<std::string> extra_args;
    std::string bucket = "test-bucket";
  };

  StoreProcess();
  explicit StoreProcess(Options options);
  ~StoreProcess();
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;

  // Whether the last start succeeded; error() says why not.
  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  std::string endpoint() const { return "localhost:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::string admin_address() const { return "127.0.0.1:" + std::to_string(admin_port_); }
  const std::string& bucket() const { return options_.bucket; }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  pid_t pid() const { return pid_; }

  // Starts the child (again, on the same ports after a Stop) and waits for its ready line.
  Error Start();
  // SIGTERM and wait; an error when it did not exit with status 0.
  Error Stop();
  Error Restart();

  // Faults: the text form of --fault ("get:status=503,count=2") or the admin JSON object.
  Result<int> AddFault(const std::string& spec);
  Result<int> AddFaultJson(const std::string& json);
  Error ClearFaults();
  // Requests counted for an operation ("head", "get", "put", "mppart", ...), with one status
  // or, for status 0, any.
  Result<int64_t> Count(const std::string& operation, int status = 0);
  Error ResetStats();
  Result<std::string> StatsJson();

 private:
  Result<std::string> Admin(const std::string& method, const std::string& path,
                            const std::string& body);

  Options options_;
  std::string access_key_;
  std::string secret_key_;
  uint16_t port_ = 0;
  uint16_t admin_port_ = 0;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  Error error_;
};

}  // namespace veskfs::testing
