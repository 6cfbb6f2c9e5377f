#include "fs/error2native.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "unit/common/capture_sink.h"

namespace veskfs {
namespace {

class Error2NativeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDlogForTesting(logger::kDebug, sink_); }
  void TearDown() override { ResetDlogForTesting(logger::kInfo, nullptr); }

  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
};

TEST_F(Error2NativeTest, SharedValuesGiveTheirNumberAndALogLine) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {ErrEEXIST, -17}, {ErrEINVAL, -22},  {ErrEIO, -5},     {ErrENOATTR, -61},   {ErrENOENT, -2},
      {ErrENOSYS, -38}, {ErrENOTDIR, -20}, {ErrEISDIR, -21}, {ErrENOTEMPTY, -39},
  };
  for (const auto& c : cases) {
    size_t before = sink_->lines().size();
    EXPECT_EQ(Error2Native(c.err), c.want) << c.err.message();
    auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), before + 1) << c.err.message();
    // A missing or existing name is an expected answer; the others are failures, kept at
    // info. The message ends in a blank, so two blanks precede the call site.
    const bool expected = c.want == -ENOENT || c.want == -EEXIST;
    std::string want = std::string(expected ? " DEBUG" : " INFO") + " Error2Native " +
                       c.err.message() + "  fs/error2native.cc:";
    EXPECT_NE(lines.back().find(want), std::string::npos) << lines.back();
  }
}

TEST_F(Error2NativeTest, OtherErrorsGiveTheirNumberSilently) {
  struct Case {
    const char* what;
    Error err;
    int want;
  } cases[] = {
      {"no error", Error(), 0},
      {"system EPERM", SysError(EPERM), -1},
      {"system ENOTSUP", SysError(ENOTSUP), -95},
      {"system EISDIR", SysError(EISDIR), -21},
      {"system ENAMETOOLONG", SysError(ENAMETOOLONG), -36},
      {"system ENOSPC", SysError(ENOSPC), -28},
      {"other system error", SysError(EROFS), -5},
      {"ENOENT's text, another object", Error::New("no such file or directory"), -5},
      {"part size", ErrPartSize, -5},
      {"store reply", Error::New("Remote response code is 500"), -5},
  };
  for (const auto& c : cases) EXPECT_EQ(Error2Native(c.err), c.want) << c.what;
  EXPECT_TRUE(sink_->lines().empty());
}

}  // namespace
}  // namespace veskfs
