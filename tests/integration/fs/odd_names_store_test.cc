// Odd names through the file tree core on vesk-store: the names cross the real wire forms
// (URL paths, listing queries and markers, JSON replies, the copy source of a rename).
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/config.h"
#include "common/perf_counter.h"
#include "data/cacher.h"
#include "storage/vesk_al_wrapper.h"
#include "storage/zorb_al.h"
#include "support/store_process.h"
#include "unit/fs/odd_name_checks.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

class OddNamesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    ASSERT_TRUE(store_.ok()) << store_.error().message();
  }

  void Start(const std::string& prefix, bool fileList) {
    cfg.Bucket = store_.bucket();
    cfg.prefix = prefix;
    cfg.enable_get_file_list = fileList;
    StorageConfig sc;
    sc.access_key = store_.access_key();
    sc.secret_key = store_.secret_key();
    sc.endpoint = store_.endpoint();
    sc.prefix = prefix;
    sc.retry = 0;
    sc.enable_get_file_list = fileList;
    sc.version = "test";
    cacher.reset();
    al = std::make_unique<VeskAlWarpper>(std::make_unique<ZorbAL>(cfg.Bucket, perf), prefix);
    ASSERT_TRUE(al->init(sc).ok());
    cacher = std::make_unique<Cacher>(al.get(), CacherOptions{});
  }
  std::unique_ptr<Veskfs> Fresh() { return std::make_unique<Veskfs>(*al, *cacher, cfg, perf); }

  testing::StoreProcess store_;
  testing::LogCapture log_{logger::kError};
  FSConfig cfg;
  Perf perf;
  std::unique_ptr<VeskAlWarpper> al;
  std::unique_ptr<Cacher> cacher;
};

TEST_F(OddNamesStoreTest, EveryNameSurvivesTheStore) {
  for (bool fileList : {false, true}) {
    SCOPED_TRACE(fileList ? "file list" : "object list");
    Start("", fileList);
    testing::CheckOddNameRoundTrips([this] { return Fresh(); });
  }
}

TEST_F(OddNamesStoreTest, EveryNameSurvivesTheStoreUnderAPrefix) {
  Start("odd #?%/", false);
  testing::CheckOddNameRoundTrips([this] { return Fresh(); });
}

TEST_F(OddNamesStoreTest, NamesThatAreNotUtf8AreRefused) {
  Start("", false);
  testing::CheckUnlistableNamesAreRefused(*Fresh());
}

}  // namespace
}  // namespace veskfs
