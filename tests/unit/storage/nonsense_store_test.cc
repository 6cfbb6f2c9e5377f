// ZorbAL against a store that answers nonsense: a loopback server that sends replies that
// are not JSON, not HTTP, cut short or with a wrong length. Every call must fail with an
// error (never succeed with made-up data), and the connection it leaves must not feed the
// leftover bytes to the next call.
#include <gtest/gtest.h>

#include <atomic>

#include "storage/zorb_al.h"
#include "unit/storage/log_capture.h"
#include "unit/zorb/raw_http_server.h"

namespace veskfs {
namespace {

using zorb::testing::RawHttpServer;
using zorb::testing::RawReply;
using zorb::testing::RawRequest;

constexpr char kDate[] = "Mon, 02 Jan 2006 15:04:05 GMT";

RawReply Raw(std::string bytes) {
  RawReply r;
  r.raw = std::move(bytes);
  return r;
}
RawReply Body(std::string body, int status = 200) {
  RawReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class NonsenseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    StorageConfig c;
    c.access_key = "AK";
    c.secret_key = "SK";
    c.endpoint = server_.host();
    c.no_check = true;
    c.retry = 1;  // two attempts
    c.version = "test";
    ZorbAL::Options o;
    o.sleep = [](Nanos) {};
    al_ = std::make_unique<ZorbAL>("bkt", perf_, o);
    ASSERT_TRUE(al_->init(c).ok());
  }

  // Every request gets `reply`; counts them.
  void Answer(RawReply reply) {
    server_.SetHandler([this, reply](const RawRequest&) {
      ++requests_;
      return reply;
    });
  }

  Result<HeadFileReply> Head(const std::string& key) {
    HeadFileRequest req{key};
    return al_->headFile(req);
  }
  // The body of a ranged GET read to its end.
  Result<std::string> Get(const std::string& key, int64_t length) {
    GetBlobRequest req{0, length, key};
    Result<GetBlobReply> r = al_->getBlob(req);
    if (!r.ok()) return {{}, r.err};
    Result<std::string> all = ReadAll(*r.value.body);
    r.value.body->Close();
    return all;
  }
  Error List(bool fileList) {
    ListObjectsRequest req;
    req.prefix = "d/";
    req.delimiter = "/";
    req.listBackend = fileList ? ListBackend::FileList : ListBackend::ObjectList;
    return al_->listObjects(req).err;
  }
  Error Tree() {
    ListFileTreeRequest req{"d/", 10, ""};
    return al_->listFileTree(req).err;
  }

  RawHttpServer server_;
  Perf perf_;
  testing::LogCapture log_{logger::kDebug};
  std::unique_ptr<ZorbAL> al_;
  std::atomic<int> requests_{0};
};

TEST_F(NonsenseStoreTest, ListingRepliesThatAreNotListingsFailTheListingCall) {
  struct Case {
    std::string body;
    bool objectListFails, fileListFails;  // an object without a form's keys is an empty page
  };
  for (const Case& t : std::vector<Case>{
           {"<html><body>502 Bad Gateway</body></html>", true, true},
           {"", true, true},
           {"{\"Contents\": [{\"Key\": \"d/a\", \"Size\": \"1\"}", true, true},  // cut short
           {"[1, 2, 3]", true, true},
           {"\xff\xfe{}", true, true},
           {"{\"Contents\": \"d/a\"}", true, false},
           {"{\"Contents\": [{\"Key\": \"d/a\", \"Size\": \"many\"}]}", true, false},
           {"{\"DataSet\": [{\"FileName\": 7}]}", false, true},
       }) {
    SCOPED_TRACE(t.body);
    Answer(Body(t.body));
    for (bool fileList : {false, true}) {
      requests_ = 0;
      Error err = List(fileList);
      if (!(fileList ? t.fileListFails : t.objectListFails)) {
        EXPECT_TRUE(err.ok()) << err.message();
        continue;
      }
      EXPECT_FALSE(err.ok()) << (fileList ? "file list" : "object list");
      EXPECT_EQ(requests_, 2) << "retried once";
    }
    EXPECT_EQ(Tree().ok(), !t.objectListFails);
  }
}

TEST_F(NonsenseStoreTest, RepliesThatAreNotHttpFail) {
  for (const std::string& bytes : {
           std::string("SSH-2.0-OpenSSH_9.2\r\n"),
           std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
           std::string("HTTP/1.1 abc OK\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nContent-Len"),  // headers cut short
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"),
           std::string(""),
       }) {
    SCOPED_TRACE(bytes);
    Answer(Raw(bytes));
    requests_ = 0;
    EXPECT_FALSE(Head("k").ok());
    EXPECT_FALSE(Get("k", 5).ok());
    EXPECT_FALSE(List(false).ok());
    PutBlobRequest put{nullptr, "k", {}};
    EXPECT_FALSE(al_->putBlob(put).ok()) << "an upload reported as stored";
    EXPECT_GE(requests_, 4);
  }
}

TEST_F(NonsenseStoreTest, ABodyShorterThanItsLengthIsAReadError) {
  RawReply cut;
  cut.headers = {{"Content-Length", "100"}, {"Last-Modified", kDate}};
  cut.body = "only forty bytes of the hundred promised";
  cut.close = true;
  Answer(cut);
  Result<std::string> got = Get("k", 100);
  EXPECT_FALSE(got.ok()) << "read " << got.value.size() << " bytes as if complete";
  EXPECT_FALSE(List(false).ok());
}

TEST_F(NonsenseStoreTest, BytesPastTheLengthNeverBecomeTheNextReply) {
  // Three bytes announced, then what looks like a second reply on the same connection.
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nevil!";
  std::atomic<int> n{0};
  server_.SetHandler([&](const RawRequest&) {
    RawReply r;
    r.headers = {{"Content-Length", "3"}};
    r.body = ++n == 1 ? "abc" + smuggled : "xyz";
    return r;
  });
  EXPECT_EQ(Get("k", 3).value, "abc");
  Result<std::string> second = Get("k", 3);
  ASSERT_TRUE(second.ok()) << second.err.message();
  EXPECT_EQ(second.value, "xyz");
  EXPECT_EQ(n, 2);
}

TEST_F(NonsenseStoreTest, HeadersWithNonsenseValues) {
  RawReply r;
  r.headers = {{"Content-Length", "-1"}, {"Last-Modified", kDate}};
  Answer(r);
  Result<HeadFileReply> h = Head("k");
  EXPECT_FALSE(h.ok()) << h.value.info.size;

  r.headers = {{"Content-Length", "0"}, {"Last-Modified", "yesterday"}};
  Answer(r);
  EXPECT_FALSE(Head("k").ok());

  r.headers = {{"Content-Length", "0"},
               {"Last-Modified", kDate},
               {"X-Zorb-Meta-Fsperm", "2147484141x"},
               {"X-Zorb-Meta-Fsuid", "-1"}};
  Answer(r);
  h = Head("k");
  ASSERT_TRUE(h.ok()) << h.err.message();
  EXPECT_FALSE(h.value.info.mode);
  EXPECT_FALSE(h.value.info.uid);
  EXPECT_FALSE(h.value.isDir);
}

TEST_F(NonsenseStoreTest, MultipartStartRepliesThatAreNotJsonFail) {
  for (const std::string& body :
       {std::string("<html/>"), std::string("[]"), std::string("{\"BlkSize\": \"4194304\"}")}) {
    SCOPED_TRACE(body);
    Answer(Body(body));
    InitMPutRequest req{"big"};
    EXPECT_FALSE(al_->initMPut(req).ok());
  }
}

}  // namespace
}  // namespace veskfs
