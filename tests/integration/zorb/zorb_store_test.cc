// The client against a real vesk-store: every operation, the store's refusals, transport
// failures and many threads through one HTTP client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/store_process.h"
#include "zorb/request.h"

namespace veskfs::zorb {
namespace {

using veskfs::testing::StoreProcess;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 1000) % 251);
  return s;
}

class ZorbStoreTest : public ::testing::Test {
 protected:
  explicit ZorbStoreTest(StoreProcess::Options options = {}) : store(std::move(options)) {}

  void SetUp() override { ASSERT_TRUE(store.ok()) << store.error().message(); }

  std::unique_ptr<ZorbRequest> Client(bool md5 = false, std::string secret = "") {
    Config c{store.access_key(),
             secret.empty() ? store.secret_key() : secret,
             store.bucket(),
             store.endpoint(),
             "",
             md5};
    auto r = NewFileRequest(c, http);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return std::move(r.value);
  }

  static std::string NotFound() {
    return "Remote response code is 404 - Not Found not 2xx call DumpResponse(true) show details";
  }

  StoreProcess store;
  std::shared_ptr<HttpClient> http = HttpClient::New();
};

TEST_F(ZorbStoreTest, ObjectLifecycle) {
  const std::string key = "dir/a b?#%ü.txt";
  const std::string body = Pattern(300000, 1);
  auto z = Client();
  EXPECT_EQ(z->DumpResponse(true), "");

  z->RequestHeader.Set("X-Zorb-Meta-Fsperm", "420");
  z->RequestHeader.Set("X-Zorb-Meta-Fsuid", "1000");
  ASSERT_TRUE(z->IOPut(body, key, "text/plain").ok()) << z->DumpResponse(true);
  EXPECT_FALSE(z->CurrEtag.empty());
  EXPECT_EQ(z->CurrEtag.find('"'), std::string::npos);
  std::string etag = z->CurrEtag;

  auto h = Client();
  ASSERT_TRUE(h->HeadFile(key).ok()) << h->DumpResponse(true);
  EXPECT_EQ(h->LastResponseStatus, 200);
  EXPECT_EQ(h->LastResponseHeader.Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(h->LastResponseHeader.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h->LastResponseHeader.Get("x-zorb-meta-fsperm"), "420");
  EXPECT_EQ(h->LastResponseHeader.Get("X-Zorb-Meta-Fsuid"), "1000");
  EXPECT_EQ(h->CurrEtag, etag);
  EXPECT_TRUE(h->DumpResponse(false).starts_with("HTTP/1.1 200\n"));

  std::string url = h->GetPrivateURL(key, std::chrono::hours(24));
  ASSERT_TRUE(h->Download(url).ok()) << h->DumpResponse(true);
  EXPECT_EQ(h->LastResponseBody, body);

  ASSERT_TRUE(h->Rename(key, "moved/x y", "true").ok()) << h->DumpResponse(true);
  EXPECT_EQ(h->HeadFile(key).message(), NotFound());
  EXPECT_EQ(h->LastResponseStatus, 404);
  ASSERT_TRUE(h->HeadFile("moved/x y").ok());

  // A signed URL of a missing object, and one whose signature was tampered with.
  EXPECT_EQ(h->Download(h->GetPrivateURL(key, std::chrono::hours(1))).message(), NotFound());
  std::string bad = h->GetPrivateURL("moved/x y", std::chrono::hours(1));
  bad.replace(bad.find("Signature=") + 10, 4, "AAAA");
  EXPECT_FALSE(h->Download(bad).ok());
  EXPECT_EQ(h->LastResponseStatus, 403);

  ASSERT_TRUE(h->DeleteFile("moved/x y").ok());
  EXPECT_EQ(h->DeleteFile("moved/x y").message(), NotFound());
  EXPECT_EQ(h->HeadFile("moved/x y").message(), NotFound());

  ASSERT_TRUE(h->IOPut("", "empty", "application/octet-stream").ok()) << h->DumpResponse(true);
  ASSERT_TRUE(h->HeadFile("empty").ok());
  EXPECT_EQ(h->LastResponseHeader.Get("Content-Length"), "0");
}

TEST_F(ZorbStoreTest, RenameReplacesOnlyWithForce) {
  auto z = Client();
  ASSERT_TRUE(z->IOPut("one", "a", "text/plain").ok());
  ASSERT_TRUE(z->IOPut("two", "b", "text/plain").ok());
  EXPECT_FALSE(z->Rename("a", "b", "false").ok());
  ASSERT_TRUE(z->Rename("a", "b", "true").ok()) << z->DumpResponse(true);
  ASSERT_TRUE(z->Download(z->GetPrivateURL("b", std::chrono::minutes(1))).ok());
  EXPECT_EQ(z->LastResponseBody, "one");
  EXPECT_EQ(z->Rename("a", "c", "true").message(), NotFound());
}

TEST_F(ZorbStoreTest, Listings) {
  auto z = Client();
  z->RequestHeader.Set("X-Zorb-Meta-Fsgid", "100");
  for (const char* key : {"l/a", "l/b/c", "l/b/d", "l/e f", "m"}) {
    ASSERT_TRUE(z->IOPut(key, key, "text/plain").ok()) << key;
  }

  std::vector<std::string> names;
  std::string marker;
  int pages = 0;
  do {
    auto page = z->PrefixFileList("l/", marker, 2);
    ASSERT_TRUE(page.ok()) << page.err.message() << z->DumpResponse(true);
    EXPECT_LE(page.value.DataSet.size(), 2u);
    for (const auto& f : page.value.DataSet) {
      names.push_back(f.FileName);
      EXPECT_EQ(f.Size, static_cast<int64_t>(f.FileName.size()));
      EXPECT_FALSE(f.Hash.empty());
    }
    marker = page.value.NextMarker;
    ASSERT_LT(++pages, 10);
  } while (!marker.empty());
  EXPECT_EQ(names, (std::vector<std::string>{"l/a", "l/b/c", "l/b/d", "l/e f"}));

  auto tree = z->ListObjects("l/", "", "/", 0);
  ASSERT_TRUE(tree.ok()) << tree.err.message();
  EXPECT_EQ(tree.value.MaxKeys, "100");
  ASSERT_EQ(tree.value.Contents.size(), 2u);
  EXPECT_EQ(tree.value.Contents[0].Key, "l/a");
  EXPECT_EQ(tree.value.Contents[0].Size, "3");
  EXPECT_EQ(tree.value.Contents[0].UserMeta.at("fsgid"), "100");
  EXPECT_EQ(tree.value.Contents[1].Key, "l/e f");
  ASSERT_EQ(tree.value.CommonPrefixes.size(), 1u);
  EXPECT_EQ(tree.value.CommonPrefixes[0].Prefix, "l/b/");
  EXPECT_FALSE(tree.value.IsTruncated);

  auto first = z->ListObjects("", "", "", 1);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value.IsTruncated);
  ASSERT_EQ(first.value.Contents.size(), 1u);
  EXPECT_NE(first.value.String().find("\"IsTruncated\": true"), std::string::npos);
}

TEST_F(ZorbStoreTest, Restore) {
  auto z = Client();
  z->RequestHeader.Set("X-Zorb-Storage-Class", "ARCHIVE");
  ASSERT_TRUE(z->IOPut("cold", "cold", "text/plain").ok()) << z->DumpResponse(true);
  ASSERT_TRUE(z->Restore("cold").ok()) << z->DumpResponse(true);
  // Restoring a readable object is refused with 409, which callers may take as success.
  Error again = z->Restore("cold");
  EXPECT_EQ(again.message(),
            "Remote response code is 409 - Conflict not 2xx call DumpResponse(true) show details");
  EXPECT_EQ(z->LastResponseStatus, 409);
  EXPECT_EQ(z->Restore("missing").message(), NotFound());
}

TEST_F(ZorbStoreTest, WrongKeyIsForbidden) {
  auto z = Client(false, "not-the-secret");
  Error err = z->HeadFile("x");
  EXPECT_EQ(err.message(),
            "Remote response code is 403 - Forbidden not 2xx call DumpResponse(true) show details");
  EXPECT_EQ(z->LastResponseStatus, 403);
  EXPECT_EQ(z->PrefixFileList("", "", 1).err.message(), err.message());
  // The listing's reply body (the store's error) is in the dump.
  std::string dump = z->DumpResponse(true);
  EXPECT_TRUE(dump.starts_with("HTTP/1.1 403\n")) << dump;
  EXPECT_TRUE(dump.ends_with(z->LastResponseBody));
  EXPECT_FALSE(z->LastResponseBody.empty());
  EXPECT_EQ(z->DumpResponse(false) + z->LastResponseBody, dump);
}

TEST_F(ZorbStoreTest, TransportErrorsLeaveTheStatusAndRecover) {
  auto z = Client();
  ASSERT_TRUE(z->IOPut("k", "k", "text/plain").ok());
  ASSERT_TRUE(store.Stop().ok());
  Error err = z->HeadFile("k");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("Head \"http://" + store.bucket() + "." + store.endpoint() +
                                        "/k\": "))
      << err.message();
  EXPECT_EQ(z->LastResponseStatus, 200);
  auto fresh = Client();
  EXPECT_FALSE(fresh->DeleteFile("k").ok());
  EXPECT_EQ(fresh->LastResponseStatus, 0);

  // The pooled connections died with the server; the next requests open new ones.
  ASSERT_TRUE(store.Start().ok());
  ASSERT_TRUE(z->IOPut(Pattern(100000, 2), "k", "text/plain").ok()) << z->DumpResponse(true);
  ASSERT_TRUE(z->HeadFile("k").ok());
}

TEST_F(ZorbStoreTest, BrokenRepliesFailTheRequest) {
  auto z = Client();
  ASSERT_TRUE(z->IOPut(Pattern(100000, 3), "obj", "text/plain").ok());
  ASSERT_TRUE(z->HeadFile("obj").ok());

  ASSERT_TRUE(store.AddFault("get:short,count=1").ok());
  EXPECT_FALSE(z->Download(z->GetPrivateURL("obj", std::chrono::minutes(1))).ok());
  EXPECT_EQ(z->LastResponseStatus, 200);  // from the HEAD: the short reply was never read

  ASSERT_TRUE(store.AddFault("put:reset,count=1").ok());
  EXPECT_FALSE(z->IOPut(Pattern(1 << 20, 4), "obj", "text/plain").ok());

  ASSERT_TRUE(store.AddFault("head:status=503,count=1").ok());
  EXPECT_EQ(z->HeadFile("obj").message(),
            "Remote response code is 503 - Service Unavailable not 2xx call DumpResponse(true) "
            "show details");
  ASSERT_TRUE(z->HeadFile("obj").ok());
}

// A signed URL read the way the storage layer reads a range: straight into its buffer.
TEST_F(ZorbStoreTest, RangedDownloadStreamsIntoTheCallersBuffer) {
  const std::string body = Pattern(5 << 20, 5);
  auto z = Client();
  ASSERT_TRUE(z->IOPut(body, "blob", "application/octet-stream").ok());
  auto req = NewHttpRequest("GET", z->GetPrivateURL("blob", std::chrono::hours(24)));
  ASSERT_TRUE(req.ok());
  const int64_t offset = 1000000, length = 3 << 20;
  req.value.header.Set("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
  auto resp = http->Do(req.value, Context::Background());
  ASSERT_TRUE(resp.ok()) << resp.err.message();
  EXPECT_EQ(resp.value->status(), 206);
  EXPECT_EQ(resp.value->content_length(), length);
  std::string buf(static_cast<size_t>(length), '\0');
  size_t at = 0;
  while (at < buf.size()) {
    auto r = resp.value->Read(buf.data() + at, std::min<size_t>(256 * 1024, buf.size() - at));
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_GT(r.value, 0u);
    at += r.value;
  }
  EXPECT_EQ(buf, body.substr(offset, length));
  EXPECT_EQ(resp.value->Read(buf.data(), 1).value, 0u);
}

class ZorbMultipartTest : public ZorbStoreTest {
 protected:
  static constexpr int64_t kBlk = 1 << 20;
  ZorbMultipartTest() : ZorbStoreTest({{"--blk-size", std::to_string(kBlk)}}) {}

  std::shared_ptr<MultipartState> Start(ZorbRequest& z, const std::string& key) {
    auto r = z.InitiateMultipartUpload(key, "video/mp4");
    EXPECT_TRUE(r.ok()) << r.err.message() << z.DumpResponse(true);
    return r.value;
  }
};

TEST_F(ZorbMultipartTest, PartsOutOfOrderFromSeveralThreads) {
  const std::string body = Pattern(2 * kBlk + 12345, 6);
  auto z = Client();
  z->RequestHeader.Set("X-Zorb-Storage-Class", "IA");
  auto st = Start(*z, "movie.mp4");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->BlkSize, kBlk);
  EXPECT_FALSE(st->GetUploadID().empty());
  const std::string startBody = z->LastResponseBody;

  // Parts 2, 0 and 1, each from its own thread and client object.
  std::vector<std::thread> threads;
  std::vector<Error> errs(3);
  for (int part : {2, 0, 1}) {
    threads.emplace_back([&, part] {
      auto zp = Client(/*md5=*/part == 1);
      errs[part] = zp->UploadPart(std::string_view(body).substr(part * kBlk, kBlk), *st, part);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) ASSERT_TRUE(e.ok()) << e.message();

  ASSERT_TRUE(z->FinishMultipartUpload(*st).ok()) << z->DumpResponse(true);
  std::string etag = z->CurrEtag;
  // All three parts were recorded: the ETag they make counts three blocks (little-endian 3).
  EXPECT_TRUE(st->ObjectEtag().starts_with("AwAAA")) << st->ObjectEtag();
  ASSERT_TRUE(z->HeadFile("movie.mp4").ok());
  EXPECT_EQ(z->LastResponseHeader.Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(z->LastResponseHeader.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(z->LastResponseHeader.Get("X-Zorb-Storage-Class"), "IA");
  EXPECT_EQ(z->CurrEtag, etag);
  ASSERT_TRUE(z->Download(z->GetPrivateURL("movie.mp4", std::chrono::hours(1))).ok());
  EXPECT_EQ(z->LastResponseBody, body);
  EXPECT_NE(startBody, z->LastResponseBody);
}

TEST_F(ZorbMultipartTest, MissingPartFailsUntilItArrives) {
  const std::string body = Pattern(2 * kBlk + 10, 7);
  auto z = Client();
  auto st = Start(*z, "gap");
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(z->UploadPart(std::string_view(body).substr(0, kBlk), *st, 0).ok());
  ASSERT_TRUE(z->UploadPart(std::string_view(body).substr(2 * kBlk), *st, 2).ok());
  Error err = z->FinishMultipartUpload(*st);
  EXPECT_TRUE(err.message().starts_with("Remote response code is 400 - Bad Request"))
      << err.message();
  EXPECT_EQ(z->LastResponseStatus, 400);

  // The state is kept and can be finished once the part is there.
  ASSERT_TRUE(z->UploadPart(std::string_view(body).substr(kBlk, kBlk), *st, 1).ok());
  ASSERT_TRUE(z->FinishMultipartUpload(*st).ok()) << z->DumpResponse(true);
  ASSERT_TRUE(z->Download(z->GetPrivateURL("gap", std::chrono::hours(1))).ok());
  EXPECT_EQ(z->LastResponseBody, body);
}

TEST_F(ZorbMultipartTest, PartRepliesLeaveTheLastReplyAlone) {
  auto z = Client();
  auto st = Start(*z, "p");
  ASSERT_NE(st, nullptr);
  const std::string startBody = z->LastResponseBody;
  const std::string startDump = z->DumpResponse(true);

  ASSERT_TRUE(store.AddFault("mppart:status=500,count=1").ok());
  Error err = z->UploadPart(Pattern(kBlk, 8), *st, 0);
  EXPECT_EQ(err.message(),
            "Remote response code is 500 - Internal Server Error not 2xx call DumpResponse(true) "
            "show details");
  EXPECT_EQ(st->ObjectEtag(), "");  // nothing recorded
  // The refusal's body was read (at most 1024 bytes) and thrown away.
  EXPECT_EQ(z->LastResponseStatus, 200);
  EXPECT_EQ(z->LastResponseBody, startBody);
  EXPECT_EQ(z->DumpResponse(true), startDump);

  ASSERT_TRUE(z->UploadPart(Pattern(kBlk, 8), *st, 0).ok());
  EXPECT_EQ(st->ObjectEtag(), ContentEtag(Pattern(kBlk, 8)));
  EXPECT_EQ(z->DumpResponse(true), startDump);

  ASSERT_TRUE(z->AbortMultipartUpload(*st).ok()) << z->DumpResponse(true);
  EXPECT_FALSE(z->FinishMultipartUpload(*st).ok());
  EXPECT_FALSE(z->UploadPart("x", *st, 1).ok());
}

// Connections to the store's port that this process holds open, from /proc/net/tcp{,6}.
// Those tables cover the whole network namespace, so only sockets among this process's own
// descriptors count: a test running beside this one may reach a store of the same port
// number over the other address family.
int EstablishedTo(uint16_t port) {
  std::set<std::string> mine;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) mine.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      unsigned remotePort = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (remotePort == port && state == "01" && mine.count(inode)) ++n;
    }
  }
  return n;
}

TEST_F(ZorbStoreTest, ManyThreadsReuseConnections) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // A fresh client object per call, as the storage layer makes them.
        std::string key = "c/" + std::to_string(t) + "/" + std::to_string(i);
        std::string data = Pattern(1000 + i, t);
        if (!Client()->IOPut(data, key, "text/plain").ok()) ++failures;
        auto z = Client();
        if (!z->HeadFile(key).ok()) ++failures;
        if (!z->Download(z->GetPrivateURL(key, std::chrono::minutes(5))).ok() ||
            z->LastResponseBody != data) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = http->stats();
  EXPECT_EQ(stats.requests, static_cast<uint64_t>(3 * kThreads * kRounds));
  EXPECT_LE(stats.connects, static_cast<uint64_t>(kThreads));
  // The kept connections are still open (the store's own idle limit is minutes).
  int open = EstablishedTo(store.port());
  EXPECT_GE(open, 1);
  EXPECT_LE(open, kThreads);
}

}  // namespace
}  // namespace veskfs::zorb
