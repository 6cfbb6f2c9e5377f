// Odd object names through the storage layer against vesk-store: every operation keeps the
// name byte for byte (URL path, query, listing JSON, markers), and a name the store or the
// wire cannot carry fails with an error without touching other objects.
#include "support/odd_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "storage/zorb_al.h"
#include "support/store_process.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

class OddNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    ASSERT_TRUE(store_.ok()) << store_.error().message();
  }

  std::unique_ptr<ZorbAL> Make(bool fileList) {
    StorageConfig c;
    c.access_key = store_.access_key();
    c.secret_key = store_.secret_key();
    c.endpoint = store_.endpoint();
    c.retry = 0;
    c.enable_get_file_list = fileList;
    c.version = "test";
    ZorbAL::Options o;
    o.sleep = [](Nanos) {};
    auto al = std::make_unique<ZorbAL>(store_.bucket(), perf_, o);
    Error err = al->init(c);
    EXPECT_TRUE(err.ok()) << err.message();
    return al;
  }

  static Error Put(OsAl& al, const std::string& key, const std::string& data) {
    BytesReader r(data);
    PutBlobRequest req{&r, key, {}};
    return al.putBlob(req).err;
  }
  static Result<std::string> Get(OsAl& al, const std::string& key) {
    GetBlobRequest req{0, 1 << 20, key};
    Result<GetBlobReply> r = al.getBlob(req);
    if (!r.ok()) return {{}, r.err};
    Result<std::string> out = ReadAll(*r.value.body);
    r.value.body->Close();
    return out;
  }
  static Result<HeadFileReply> Head(OsAl& al, const std::string& key) {
    HeadFileRequest req{key};
    return al.headFile(req);
  }
  // Every key below prefix, page by page (small pages, so the markers carry odd names too).
  static Result<std::set<std::string>> Keys(OsAl& al, const std::string& prefix,
                                            std::optional<ListBackend> backend) {
    Result<std::set<std::string>> out;
    ListObjectsRequest req;
    req.prefix = prefix;
    req.max = 5;
    req.listBackend = backend;
    for (int page = 0; page < 100; ++page) {
      Result<ListObjectsReply> r = al.listObjects(req);
      if (!r.ok()) return {{}, r.err};
      for (const ObjectInfo& o : r.value.objects) out.value.insert(o.key);
      if (!r.value.isTrunc) return out;
      req.marker = r.value.marker;
    }
    return {{}, Error::New("listing does not end")};
  }
  static Result<std::set<std::string>> TreeNames(OsAl& al, const std::string& prefix) {
    Result<std::set<std::string>> out;
    ListFileTreeRequest req{prefix, 5, ""};
    for (int page = 0; page < 100; ++page) {
      Result<ListFileTreeResp> r = al.listFileTree(req);
      if (!r.ok()) return {{}, r.err};
      for (const auto& [name, node] : r.value.fTree.children) {
        if (!name.empty()) out.value.insert(name);
      }
      if (!r.value.isTrunc) return out;
      req.marker = r.value.marker;
    }
    return {{}, Error::New("listing does not end")};
  }

  testing::StoreProcess store_;
  Perf perf_;
  testing::LogCapture log_{logger::kInfo};
};

TEST_F(OddNamesTest, EveryOperationKeepsTheNameByteForByte) {
  for (bool fileList : {false, true}) {
    SCOPED_TRACE(fileList ? "file list" : "object list");
    auto al = Make(fileList);
    std::set<std::string> keys, names;
    for (const auto& [what, name] : testing::OddNames()) {
      SCOPED_TRACE(what);
      const std::string key = "d/" + name;
      ASSERT_TRUE(Put(*al, key, what).ok());
      Result<HeadFileReply> h = Head(*al, key);
      ASSERT_TRUE(h.ok()) << h.err.message();
      EXPECT_EQ(h.value.info.key, key);
      EXPECT_EQ(h.value.info.size, what.size());
      EXPECT_EQ(Get(*al, key).value, what);
      keys.insert(key);
      names.insert(name);
    }
    for (auto backend : {ListBackend::ObjectList, ListBackend::FileList}) {
      Result<std::set<std::string>> listed = Keys(*al, "d/", backend);
      ASSERT_TRUE(listed.ok()) << listed.err.message();
      EXPECT_EQ(listed.value, keys);
    }
    Result<std::set<std::string>> tree = TreeNames(*al, "d/");
    ASSERT_TRUE(tree.ok()) << tree.err.message();
    EXPECT_EQ(tree.value, names);

    for (const auto& [what, name] : testing::OddNames()) {
      SCOPED_TRACE(what);
      RenameRequest mv{"d/" + name, "e/" + name};
      ASSERT_TRUE(al->rename(mv).ok());
      EXPECT_EQ(Head(*al, "d/" + name).err, ErrENOENT);
      EXPECT_EQ(Get(*al, "e/" + name).value, what);
      DeleteBlobRequest rm{"e/" + name};
      ASSERT_TRUE(al->deleteBlob(rm).ok());
      EXPECT_EQ(Head(*al, "e/" + name).err, ErrENOENT);
    }
    EXPECT_TRUE(Keys(*al, "", std::nullopt).value.empty());
  }
}

// The store keeps such a key byte for byte, but its JSON listings cannot carry it: they
// give other bytes back. This is why the file system refuses such names for new objects.
TEST_F(OddNamesTest, KeysThatAreNotUtf8WorkButAreListedAltered) {
  auto al = Make(false);
  for (const auto& [what, name] : testing::NotUtf8Names()) {
    SCOPED_TRACE(what);
    const std::string key = "d/" + name;
    ASSERT_TRUE(Put(*al, key, what).ok());
    EXPECT_EQ(Head(*al, key).value.info.key, key);
    EXPECT_EQ(Get(*al, key).value, what);
    for (auto backend : {ListBackend::ObjectList, ListBackend::FileList}) {
      Result<std::set<std::string>> listed = Keys(*al, "d/", backend);
      ASSERT_TRUE(listed.ok()) << listed.err.message();
      EXPECT_EQ(listed.value.size(), 1u);
      EXPECT_FALSE(listed.value.contains(key));
    }
    DeleteBlobRequest rm{key};
    ASSERT_TRUE(al->deleteBlob(rm).ok());
  }
}

// Keys longer than the store takes in a request line fail with the store's status error;
// nothing else changes.
TEST_F(OddNamesTest, KeysTooLongForTheStoreFailAndLeaveTheRestAlone) {
  auto al = Make(false);
  ASSERT_TRUE(Put(*al, "d/kept", "v").ok());
  const std::string fits = "d/" + std::string(16000, 'k');
  const std::string huge = "d/" + std::string(100000, 'k');
  ASSERT_TRUE(Put(*al, fits, "16000").ok());
  EXPECT_EQ(Get(*al, fits).value, "16000");
  Error err = Put(*al, huge, "100000");
  EXPECT_TRUE(err.message().starts_with("Remote response code is 400")) << err.message();
  EXPECT_FALSE(Head(*al, huge).ok());
  RenameRequest mv{"d/kept", huge};
  EXPECT_FALSE(al->rename(mv).ok());
  EXPECT_EQ(Keys(*al, "d/", std::nullopt).value, (std::set<std::string>{"d/kept", fits}));
}

}  // namespace
}  // namespace veskfs
