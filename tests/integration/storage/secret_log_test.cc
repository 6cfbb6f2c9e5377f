// The account's private key and the request signatures never reach a log line, at any
// level and on any path: every storage operation against vesk-store at debug level, with
// its successes, the store's refusals and status errors, and transport errors in the middle
// of signed downloads (whose URLs carry a signature).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "storage/zorb_al.h"
#include "support/store_process.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

class SecretLogTest : public ::testing::Test {
 protected:
  SecretLogTest() : store_(testing::StoreProcess::Options{{"--blk-size", "1024"}}) {}

  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    ASSERT_TRUE(store_.ok()) << store_.error().message();
  }

  StorageConfig Config(std::string secret, bool fileList) {
    StorageConfig c;
    c.access_key = store_.access_key();
    c.secret_key = std::move(secret);
    c.endpoint = store_.endpoint();
    c.retry = 1;
    c.enable_get_file_list = fileList;
    c.version = "test";
    return c;
  }
  void Fault(const std::string& spec) { ASSERT_TRUE(store_.AddFault(spec).ok()) << spec; }

  // Every call of the interface once, through the store's answers of every kind.
  void Exercise(OsAl& al) {
    const std::string data(3000, 'x');
    for (const char* fault : {"", "put:status=500,count=1", "put:status=403"}) {
      if (*fault) Fault(fault);
      BytesReader body(data);
      PutBlobRequest put{&body, "d/f", {{"X-Zorb-Meta-Fsperm", "420"}}};
      (void)al.putBlob(put);
      ASSERT_TRUE(store_.ClearFaults().ok());
    }
    for (const char* fault :
         {"", "get:status=503,count=1", "get:reset,after=100", "get:short,after=100"}) {
      if (*fault) Fault(fault);
      GetBlobRequest get{0, 3000, "d/f"};
      Result<GetBlobReply> r = al.getBlob(get);
      if (r.ok()) (void)ReadAll(*r.value.body);
      ASSERT_TRUE(store_.ClearFaults().ok());
    }
    GetBlobRequest missing{0, 10, "none"};
    (void)al.getBlob(missing);
    for (const char* key : {"d/f", "none"}) {
      HeadFileRequest head{key};
      (void)al.headFile(head);
    }
    Fault("head:status=403,count=1");
    HeadFileRequest refused{"d/f"};
    (void)al.headFile(refused);
    for (auto backend : {ListBackend::ObjectList, ListBackend::FileList}) {
      ListObjectsRequest list;
      list.prefix = "d/";
      list.delimiter = "/";
      list.listBackend = backend;
      (void)al.listObjects(list);
    }
    Fault("list:status=500,count=1");
    Fault("listobjects:status=500,count=1");
    ListFileTreeRequest tree{"d/", 10, ""};
    (void)al.listFileTree(tree);

    InitMPutRequest init{"d/big"};
    Result<InitMPutReply> mp = al.initMPut(init);
    if (mp.ok()) {
      const std::string part(1024, 'p');
      Fault("mppart:status=500,count=1");
      MPutUploadRequest up{mp.value.stat, 0, PartData{part, part.size(), false}, "d/big"};
      (void)al.mputUpload(up);
      MPutUploadRequest last{mp.value.stat, 1, PartData{"end", 3, true}, "d/big"};
      (void)al.mputUpload(last);
      Fault("mpfinish:status=500,count=1");
      MPutFinishRequest finish{mp.value.stat};
      (void)al.mputFinish(finish);
      MPutAbortRequest abort{mp.value.stat};
      (void)al.mputAbort(abort);
    }
    Fault("mpinit:status=503");
    (void)al.initMPut(init);
    ASSERT_TRUE(store_.ClearFaults().ok());

    RenameRequest mv{"d/f", "d/g"}, gone{"none", "d/h"};
    (void)al.rename(mv);
    (void)al.rename(gone);
    RestoreRequest restore{"d/g"};
    (void)al.restore(restore);
    DeleteBlobRequest rm{"d/g"};
    Fault("delete:status=500,count=1");
    (void)al.deleteBlob(rm);
  }

  testing::StoreProcess store_;
  Perf perf_;
};

TEST_F(SecretLogTest, NoLogLineCarriesThePrivateKeyOrASignature) {
  testing::LogCapture log(logger::kTrace);
  for (bool fileList : {false, true}) {
    ZorbAL::Options o;
    o.sleep = [](Nanos) {};
    ZorbAL al(store_.bucket(), perf_, o);
    ASSERT_TRUE(al.init(Config(store_.secret_key(), fileList)).ok());
    Exercise(al);
  }
  // A wrong private key: every request is refused, and the refusals are logged in full.
  const std::string wrong = "wrong-" + store_.secret_key();
  ZorbAL refused(store_.bucket(), perf_, ZorbAL::Options{.sleep = [](Nanos) {}, .proxy = {}});
  EXPECT_FALSE(refused.init(Config(wrong, false)).ok());
  StorageConfig unchecked = Config(wrong, false);
  unchecked.no_check = true;
  ZorbAL quiet(store_.bucket(), perf_, ZorbAL::Options{.sleep = [](Nanos) {}, .proxy = {}});
  ASSERT_TRUE(quiet.init(unchecked).ok());
  Exercise(quiet);
  // A download that cannot connect: the transport error names the signed URL.
  ASSERT_TRUE(store_.Stop().ok());
  ZorbAL down(store_.bucket(), perf_, ZorbAL::Options{.sleep = [](Nanos) {}, .proxy = {}});
  ASSERT_TRUE(down.init(unchecked).ok());
  GetBlobRequest get{0, 10, "d/f"};
  EXPECT_FALSE(down.getBlob(get).ok());
  EXPECT_GT(log.Count("Signature=REDACTED"), 0u);

  const std::vector<std::string> lines = log.lines();
  ASSERT_GT(lines.size(), 50u);
  EXPECT_GT(log.Count("DEBUG"), 0u);
  EXPECT_GT(log.Count("Remote response code is 403"), 0u);
  // A signed URL's signature may be named but never shown.
  const std::regex signature("Signature=(?!REDACTED)[^&\" ]");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(store_.secret_key()), std::string::npos) << line;
    EXPECT_FALSE(std::regex_search(line, signature)) << line;
    // The "Authorization" value: "Vireo " + public key + ":" + signature.
    EXPECT_EQ(line.find(store_.access_key() + ":"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace veskfs
