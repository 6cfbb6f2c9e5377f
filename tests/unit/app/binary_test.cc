// Runs the built veskfs program: exit statuses and what goes to which stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "temp_dir.h"

namespace veskfs {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VESKFS_BIN");
    if (bin == nullptr) GTEST_FAIL() << "VESKFS_BIN is not set: run through ctest";
    bin_ = bin;
  }

  Outcome Run(const std::vector<std::string>& args) {
    std::string out_path = dir_.path() + "/stdout", err_path = dir_.path() + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv = {const_cast<char*>(bin_.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin_.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out_path), Slurp(err_path)};
  }

  std::string bin_;
  testing::TempDir dir_;
};

TEST_F(BinaryTest, VersionIsFourLinesOnStandardOutput) {
  Outcome o = Run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  std::regex layout(
      "  VESKFS Version: v1\\.6\\.8\n"
      "  Commit ID: ([0-9a-f]{7,}|unknown)\n"
      "  Build: \\d{4}-\\d\\d-\\d\\d:\\d\\d:\\d\\d:\\d\\d\n"
      "  (GCC|Clang) Version: \\d+\\.\\d+\\.\\d+ [a-z]+/\\w+\n");
  EXPECT_TRUE(std::regex_match(o.out, layout)) << o.out;
}

TEST_F(BinaryTest, HelpOnStandardError) {
  Outcome o = Run({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("veskfs - a single posix file system based on vesk\nUSAGE\n", 0), 0u);
  for (const char* section : {"\nFUSE\n", "\nOS\n", "\nMISC\n"}) {
    EXPECT_NE(o.err.find(section), std::string::npos) << section;
  }
}

TEST_F(BinaryTest, OneArgumentIsTooFew) {
  Outcome o = Run({"mybucket"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Error: veskfs need two arg.\nveskfs - a single posix", 0), 0u) << o.err;
}

TEST_F(BinaryTest, SettingsErrorOnStandardOutput) {
  Outcome o = Run({"--passwd", dir_.path() + "/none.yaml", "b", "m"});
  EXPECT_EQ(o.status, 1);
  std::string path = dir_.path() + "/none.yaml";
  EXPECT_EQ(o.err, "veskfs: settings: open " + path + ": no such file or directory\n");
  EXPECT_EQ(o.out, "parse config read file error: open " + path + ": no such file or directory, " +
                       path + "\nParse config error: open " + path +
                       ": no such file or directory\nSee log for defail reason\n");
}

TEST_F(BinaryTest, AStoreThatCannotBeReachedEndsTheMountWithStatus1) {
  std::string passwd = dir_.Write("v.yaml", "access_key: a\nsecret_key: s\nendpoint: e.invalid\n");
  std::filesystem::create_directory(dir_.path() + "/mnt");
  Outcome o = Run({"-f", "--passwd", passwd, "--retry", "1", "--pprof_addr", "127.0.0.1:0", "b",
                   dir_.path() + "/mnt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("veskfs: mount failed: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("e.invalid"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find(" INFO startup params: {"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("mount point: "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 26), "See log for defail reason\n");
}

TEST_F(BinaryTest, AMissingMountPointEndsWithStatus1BeforeAnythingStarts) {
  std::string passwd = dir_.Write("v.yaml", "access_key: a\nsecret_key: s\nendpoint: e.invalid\n");
  const std::string missing = dir_.path() + "/missing";
  Outcome o = Run({"-f", "--passwd", passwd, "-n", "--pprof_addr", "127.0.0.1:0", "b", missing});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "veskfs: mount failed: mount point " + missing + ": No such file or directory\n");
  EXPECT_NE(o.out.find(" ERROR mount point " + missing + ": No such file or directory"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("startup params"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace veskfs
