#include "app/entry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/flags.h"
#include "temp_dir.h"

namespace veskfs {
namespace {

const char kVersion[] = "  VESKFS Version: v\n  Commit ID: c\n  Build: b\n  GCC Version: g\n";

// One in-process run with actions that record what reached them.
class RunMainTest : public ::testing::Test {
 protected:
  RunMainTest() {
    passwd_ = dir_.Write("v.yaml", "access_key: a\nsecret_key: s\nendpoint: e\n");
    actions_.mount = [this](const std::string& bucket, const std::string& mountpoint,
                            const FSConfig& config) {
      mounts_.push_back(bucket + " " + mountpoint);
      foreground_ = config.Foreground;
      return mount_result_;
    };
    actions_.update = [this](const cli::Context&) {
      ++updates_;
      return update_result_;
    };
  }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "veskfs");
    out_.str("");
    err_.str("");
    return RunMain(args, kVersion, actions_, out_, err_);
  }

  std::string Help() const { return HelpText(NewApp(kVersion)); }

  testing::TempDir dir_;
  std::string passwd_;
  Actions actions_;
  std::vector<std::string> mounts_;
  bool foreground_ = false;
  int updates_ = 0;
  Error mount_result_, update_result_;
  std::ostringstream out_, err_;
};

TEST_F(RunMainTest, HelpAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"help"}, {"h", "x"}, {"-n", "h"}, {"--help", "--version"}}) {
    EXPECT_EQ(Run(args), 0) << args[0];
    EXPECT_EQ(err_.str(), Help()) << args[0];
    EXPECT_EQ(out_.str(), "") << args[0];
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-v"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out_.str(), kVersion);
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(mounts_.empty());
}

TEST_F(RunMainTest, TooFewArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"mybucket"}}) {
    EXPECT_EQ(Run(args), 1);
    EXPECT_EQ(err_.str(), "Error: veskfs need two arg.\n" + Help());
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(RunMainTest, ParserComplaint) {
  EXPECT_EQ(Run({"--bogus", "b", "m"}), 1);
  EXPECT_EQ(err_.str(), "Incorrect Usage. flag provided but not defined: -bogus\n\n" + Help());
  EXPECT_EQ(out_.str(), "See log for defail reason\n");
  EXPECT_EQ(Run({"--retry", "x", "b", "m"}), 1);
  EXPECT_EQ(
      err_.str().rfind("Incorrect Usage. invalid value \"x\" for flag -retry: parse error\n\n", 0),
      0u);
  EXPECT_TRUE(mounts_.empty());
}

TEST_F(RunMainTest, UpdateNeedsNoArguments) {
  EXPECT_EQ(Run({"--update"}), 0);
  EXPECT_EQ(updates_, 1);
  update_result_ = Error::New("no release");
  EXPECT_EQ(Run({"--update", "b", "m"}), 1);
  EXPECT_EQ(out_.str(), "See log for defail reason\n");
  EXPECT_TRUE(mounts_.empty());
}

TEST_F(RunMainTest, SettingsFailure) {
  EXPECT_EQ(Run({"--passwd", passwd_, "--prefix", "x", "b", "m"}), 1);
  EXPECT_EQ(out_.str(),
            "Parse config error: prefix must end up with  /\nSee log for defail reason\n");
  EXPECT_EQ(err_.str(), "veskfs: settings: prefix must end up with  /\n");
  EXPECT_TRUE(mounts_.empty());
}

TEST_F(RunMainTest, MountsWithTheFirstTwoArguments) {
  // A flag after the positional arguments is one more (ignored) argument.
  EXPECT_EQ(Run({"--passwd", passwd_, "mybucket", "/mnt/x", "-f"}), 0);
  EXPECT_EQ(mounts_, (std::vector<std::string>{"mybucket /mnt/x"}));
  EXPECT_FALSE(foreground_);
  EXPECT_EQ(G_FSConfig->Bucket, "mybucket");
  EXPECT_EQ(G_FSConfig->MountPoint, "/mnt/x");

  mount_result_ = Error::New("mount failed");
  EXPECT_EQ(Run({"--passwd", passwd_, "-f", "b", "m"}), 1);
  EXPECT_TRUE(foreground_);
  EXPECT_EQ(out_.str(), "See log for defail reason\n");
  EXPECT_EQ(err_.str(), "veskfs: mount failed: mount failed\n");
}

}  // namespace
}  // namespace veskfs
