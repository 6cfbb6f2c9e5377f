// Odd names through the file tree core on the in-memory store.
#include "unit/fs/fs_fixture.h"
#include "unit/fs/odd_name_checks.h"

namespace veskfs {
namespace {

class OddNamesFsTest : public testing::FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    Capture();
  }
  std::unique_ptr<Veskfs> Fresh() {
    return std::make_unique<Veskfs>(*al, *cacher, cfg, perf, [this] { return clock.now(); });
  }
};

TEST_F(OddNamesFsTest, EveryNameSurvivesTheStore) {
  testing::CheckOddNameRoundTrips([this] { return Fresh(); });
}

TEST_F(OddNamesFsTest, EveryNameSurvivesTheStoreUnderAPrefix) {
  cfg.prefix = "p q/";
  Start();
  testing::CheckOddNameRoundTrips([this] { return Fresh(); });
}

TEST_F(OddNamesFsTest, NamesThatAreNotUtf8AreRefused) {
  testing::CheckUnlistableNamesAreRefused(*fs);
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);  // "keep" only
  EXPECT_EQ(Calls(AlOp::rename), 0u);
}

}  // namespace
}  // namespace veskfs
