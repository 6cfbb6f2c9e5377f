// veskfs --update against vesk-store: the built program downloads a release published with
// the store client, checks its Ed25519 signature and installs it, or changes nothing.
//
// The program runs as a child with only the update variables in its environment (no proxy
// settings leak in); a read-only target runs it as an unprivileged user when the test runs
// as root, and a short write comes from a file size limit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/store_process.h"
#include "unit/app/temp_dir.h"
#include "unit/app/update/file_state.h"
#include "unit/app/update/signing_key.h"
#include "zorb/request.h"

namespace veskfs {
namespace {

using testing::Mode;
using testing::Names;
using testing::SigningKey;
using testing::Slurp;
using testing::StoreProcess;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// How the child runs besides its environment.
struct Limits {
  bool unprivileged = false;  // as uid/gid 65534 when running as root
  rlim_t maxFileSize = RLIM_INFINITY;
};

// A release-like body: every byte value, many times.
std::string ReleaseBytes(size_t size, int seed) {
  std::string r(size, '\0');
  for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>(i * 31 + seed);
  return r;
}

constexpr std::string_view kOldProgram = "#!/bin/sh\necho old veskfs\n";

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { store_ = new StoreProcess(); }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(store_->ok()) << store_->error().message();
    ASSERT_TRUE(key_.ok());
    const char* bin = std::getenv("VESKFS_BIN");
    ASSERT_NE(bin, nullptr) << "VESKFS_BIN is not set: run through ctest";
    bin_ = bin;
    bindir_ = dir_.path() + "/bin";
    std::filesystem::create_directory(bindir_);
    target_ = bindir_ + "/veskfs";
    std::ofstream(target_, std::ios::binary) << kOldProgram;
    chmod(target_.c_str(), 0700);
    // Each test publishes under its own key in the shared store.
    object_ =
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/veskfs";
  }

  Error Publish(const std::string& key, const std::string& bytes) {
    zorb::Config config;
    config.PublicKey = store_->access_key();
    config.PrivateKey = store_->secret_key();
    config.BucketName = store_->bucket();
    config.FileHost = store_->endpoint();
    auto client = zorb::NewFileRequest(config, nullptr);
    if (!client.ok()) return client.err;
    return client.value->IOPut(bytes, key, "application/octet-stream");
  }

  // The release and a signature of `signedBytes` (the release itself unless tampering).
  void PublishRelease(const std::string& release, const std::string& signedBytes) {
    ASSERT_TRUE(Publish(object_, release).ok());
    ASSERT_TRUE(Publish(object_ + ".sig", key_.Sign(signedBytes)).ok());
  }

  std::map<std::string, std::string> Env() const {
    return {{"VESKFS_UPDATE_ENDPOINT", store_->endpoint()},
            {"VESKFS_UPDATE_BUCKET", store_->bucket()},
            {"VESKFS_UPDATE_ACCESS_KEY", store_->access_key()},
            {"VESKFS_UPDATE_SECRET_KEY", store_->secret_key()},
            {"VESKFS_UPDATE_PUBLIC_KEY", key_.Pem()},
            {"VESKFS_UPDATE_OBJECT", object_},
            {"VESKFS_UPDATE_TARGET", target_}};
  }

  // Runs "veskfs --update" with exactly `env`.
  Outcome Run(const std::map<std::string, std::string>& env, const Limits& limits = {}) {
    std::string outPath = dir_.path() + "/stdout", errPath = dir_.path() + "/stderr";
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string update = "--update";
    std::vector<char*> argv = {bin_.data(), update.data(), nullptr};
    bool dropRoot = limits.unprivileged && geteuid() == 0;
    if (dropRoot) chmod(dir_.path().c_str(), 0755);  // the child must reach the target

    pid_t pid = fork();
    if (pid == 0) {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      if (dropRoot && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(125);
      }
      if (limits.maxFileSize != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        rlimit r{limits.maxFileSize, limits.maxFileSize};
        setrlimit(RLIMIT_FSIZE, &r);
      }
      execve(bin_.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(outPath), Slurp(errPath)};
  }

  void ExpectUntouched() {
    EXPECT_EQ(Slurp(target_), kOldProgram);
    EXPECT_EQ(Mode(target_), 0700u);
    EXPECT_EQ(Names(bindir_), std::set<std::string>{"veskfs"});
  }

  static StoreProcess* store_;
  SigningKey key_;
  testing::TempDir dir_;
  std::string bin_, bindir_, target_, object_;
};

StoreProcess* UpdateTest::store_ = nullptr;

TEST_F(UpdateTest, InstallsAVerifiedReleaseWithMode0755) {
  std::string release = ReleaseBytes(3 * 1024 * 1024 + 17, 1);
  PublishRelease(release, release);
  Outcome o = Run(Env());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Update Succ, latest veskfs in " + target_ + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(Slurp(target_) == release);
  EXPECT_EQ(Mode(target_), 0755u);
  EXPECT_EQ(Names(bindir_), std::set<std::string>{"veskfs"});  // no temporary file left
}

// Every refusal exits 1, says why on standard error and leaves the installed program and
// its directory exactly as they were.
class UpdateRefusalTest : public UpdateTest {
 protected:
  void ExpectRefused(const std::map<std::string, std::string>& env, const Limits& limits,
                     const std::string& errPrefix) {
    Outcome o = Run(env, limits);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(errPrefix, 0), 0u) << o.err;
    EXPECT_EQ(o.out.find("Update Succ"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("Signature="), std::string::npos) << o.err;  // no signed URL shown
    EXPECT_EQ(o.err.find(store_->secret_key()), std::string::npos) << o.err;
    ExpectUntouched();
  }
};

TEST_F(UpdateRefusalTest, TamperedRelease) {
  std::string release = ReleaseBytes(5000, 2);
  std::string tampered = release;
  tampered[4000] ^= 1;
  PublishRelease(tampered, release);
  ExpectRefused(Env(), {},
                "Update verify Error: the release does not match its signature, nothing "
                "installed\n");
}

TEST_F(UpdateRefusalTest, WrongPublicKey) {
  std::string release = ReleaseBytes(5000, 3);
  PublishRelease(release, release);
  SigningKey other;
  auto env = Env();
  env["VESKFS_UPDATE_PUBLIC_KEY"] = other.Hex();
  ExpectRefused(env, {}, "Update verify Error: ");
}

TEST_F(UpdateRefusalTest, MissingSignature) {
  ASSERT_TRUE(Publish(object_, ReleaseBytes(5000, 4)).ok());
  ExpectRefused(Env(), {},
                "Update Error: signature " + object_ + ".sig: Remote response code is 404");
}

TEST_F(UpdateRefusalTest, RefusedCredentials) {
  std::string release = ReleaseBytes(5000, 5);
  PublishRelease(release, release);
  auto refused = store_->Count("get", 403);
  ASSERT_TRUE(refused.ok());
  auto env = Env();
  env["VESKFS_UPDATE_SECRET_KEY"] = "not-the-secret";
  ExpectRefused(env, {}, "Update Error: Remote response code is 403 - Forbidden");
  EXPECT_EQ(store_->Count("get", 403).value, refused.value + 1);
}

TEST_F(UpdateRefusalTest, ReadOnlyTargetDirectory) {
  std::string release = ReleaseBytes(5000, 6);
  PublishRelease(release, release);
  chmod(bindir_.c_str(), 0555);
  ExpectRefused(Env(), {.unprivileged = true},
                "Update Create tempfile Error: createtemp " + bindir_ + "/veskfs-update-*: ");
  chmod(bindir_.c_str(), 0755);
}

TEST_F(UpdateRefusalTest, ShortWrite) {
  std::string release = ReleaseBytes(256 * 1024, 7);
  PublishRelease(release, release);
  ExpectRefused(Env(), {.maxFileSize = 64 * 1024},
                "Update write tempfile Error: write " + bindir_ + "/veskfs-update-");
}

TEST_F(UpdateRefusalTest, StoreUnreachable) {
  // A bound socket that never listens: connections to it are refused at once.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string endpoint = "localhost:" + std::to_string(ntohs(addr.sin_port));
  auto env = Env();
  env["VESKFS_UPDATE_ENDPOINT"] = endpoint;
  ExpectRefused(
      env, {},
      "Update Error: Get \"http://" + store_->bucket() + "." + endpoint + "/" + object_ + "\": ");
  close(sock);
}

TEST_F(UpdateRefusalTest, MissingSettingSendsNothing) {
  auto gets = store_->Count("get");
  ASSERT_TRUE(gets.ok());
  auto env = Env();
  env.erase("VESKFS_UPDATE_PUBLIC_KEY");
  ExpectRefused(env, {}, "Update Error: VESKFS_UPDATE_PUBLIC_KEY is not set\n");
  EXPECT_EQ(store_->Count("get").value, gets.value);
}

}  // namespace
}  // namespace veskfs
