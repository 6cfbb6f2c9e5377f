#include "common/fs_config.h"

#include <gtest/gtest.h>

namespace veskfs {
namespace {

TEST(FSConfigTest, PublishedRecordReplacesTheDefaultsAndOldReferencesStayValid) {
  const FSConfig& before = G_FSConfig();
  EXPECT_EQ(before.dcache_ttl, std::chrono::minutes(5));
  EXPECT_EQ(before.uid, 4294967295u);
  EXPECT_TRUE(before.writeback);
  FSConfig next;
  next.Bucket = "b";
  PublishFSConfig(next);
  EXPECT_EQ(G_FSConfig().Bucket, "b");
  EXPECT_EQ(before.Bucket, "");  // still readable
}

}  // namespace
}  // namespace veskfs
