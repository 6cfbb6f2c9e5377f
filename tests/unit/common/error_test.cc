#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace veskfs {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(ErrorTest, IdentityNotText) {
  Error same_text = Error::New("no such file or directory");
  EXPECT_NE(same_text, ErrENOENT);
  EXPECT_EQ(same_text.message(), ErrENOENT.message());
  Error copy = ErrENOENT;
  EXPECT_EQ(copy, ErrENOENT);
  EXPECT_TRUE(copy);
}

TEST(ErrorTest, SystemErrorsAreSingletons) {
  EXPECT_EQ(SysError(EPERM), SysError(EPERM));
  EXPECT_EQ(SysError(EPERM).sys_errno(), EPERM);
  EXPECT_EQ(SysError(EPERM).message(), "operation not permitted");
  EXPECT_EQ(SysError(ENOTSUP).message(), "operation not supported");
  EXPECT_NE(SysError(EISDIR), ErrEISDIR);
  EXPECT_EQ(ErrPartSize.message(), "part size err");
}

}  // namespace
}  // namespace veskfs
