#include "app/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
  EXPECT_EQ(Run({"--passwd", passwd_, "mybucket", "/mnt/x"}), 0);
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

// mount(8) and fstab: "veskfs BUCKET DIR -o ...", or the helper "mount.fuse.veskfs BUCKET DIR
// -o rw,..." with mount's own switches; -o words that name a flag set it.
TEST_F(RunMainTest, MountsInTheFormOfMount8) {
  const std::string other = dir_.Write("other.yaml", "access_key: a\nsecret_key: s\nendpoint: e\n");
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::function<void(const FSConfig&)> check;
  } cases[] = {
      {"options after the arguments",
       {"veskfs", "bkt", "/mnt/x", "-f", "-o", "passwd=" + other + ",readahead=8m,level=debug"},
       [&](const FSConfig& c) {
         EXPECT_TRUE(c.Foreground);
         EXPECT_EQ(c.passwd_file, other);
         EXPECT_EQ(c.readahead, 8u << 20);
         EXPECT_EQ(c.log_level, logger::kDebug);
       }},
      {"the helper with mount's switches and generic words",
       {"/sbin/mount.fuse.veskfs", "bkt", "/mnt/x", "-n", "-o",
        "rw,noauto,_netdev,x-systemd.automount,passwd=" + other +
            ",allow_other,prefix=p/,retry=3,gfl",
        "-t", "fuse.veskfs"},
       [&](const FSConfig& c) {
         EXPECT_FALSE(c.Foreground);
         EXPECT_FALSE(c.no_check) << "mount's -n is not ours";
         EXPECT_TRUE(c.allow_other);
         EXPECT_EQ(c.prefix, "p/");
         EXPECT_EQ(c.retry, 3);
         EXPECT_TRUE(c.enable_get_file_list);
         EXPECT_EQ(c.passwd_file, other);
       }},
      {"flags before and -o words after",
       {"veskfs", "--retry", "2", "-o", "nonempty", "bkt", "/mnt/x", "-o", "parallel=7"},
       [&](const FSConfig& c) {
         EXPECT_EQ(c.retry, 2);
         EXPECT_EQ(c.parallel, 7);
         EXPECT_TRUE(c.fuseOptions.contains("nonempty"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mounts_.clear();
    FSConfig seen;
    actions_.mount = [&](const std::string& bucket, const std::string& mountpoint,
                         const FSConfig& config) {
      mounts_.push_back(bucket + " " + mountpoint);
      seen = config;
      return Error();
    };
    std::vector<std::string> argv = c.argv;
    if (std::find(argv.begin(), argv.end(), "passwd=" + other) == argv.end()) {
      argv.insert(argv.begin() + 1, {"--passwd", other});
    }
    out_.str("");
    err_.str("");
    ASSERT_EQ(RunMain(argv, kVersion, actions_, out_, err_), 0) << err_.str();
    EXPECT_EQ(mounts_, (std::vector<std::string>{"bkt /mnt/x"}));
    c.check(seen);
  }
  logger::SetLevel(logger::kInfo);
}

TEST_F(RunMainTest, UnknownMountOptionsAreRefusedByName) {
  for (const std::string word : {"bogus", "speed=9", "update", "help", "passwd"}) {
    EXPECT_EQ(Run({"--passwd", passwd_, "b", "m", "-o", "rw," + word}), 1) << word;
    EXPECT_TRUE(mounts_.empty());
    EXPECT_EQ(err_.str().rfind("veskfs: options: ", 0), 0u) << err_.str();
    EXPECT_NE(err_.str().find(word), std::string::npos) << err_.str();
  }
  // mount -f: checked, not mounted.
  EXPECT_EQ(RunMain({"mount.fuse.veskfs", "b", "m", "-f", "-o", "passwd=" + passwd_}, kVersion,
                    actions_, out_, err_),
            0);
  EXPECT_TRUE(mounts_.empty());
}

}  // namespace
}  // namespace veskfs
