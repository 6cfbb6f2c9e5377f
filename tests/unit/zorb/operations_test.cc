// The exact requests each operation puts on the wire: method, target, header set, signed
// string and body.
#include <gtest/gtest.h>

#include <functional>

#include "unit/zorb/client_fixture.h"

namespace veskfs::zorb::testing {
namespace {

constexpr char kKey[] = "dir/a b?#%.txt";
constexpr char kPath[] = "/dir/a%20b%3F%23%25.txt";

using Names = std::vector<std::string>;

class OperationsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    server.SetHandler([](const RawRequest& r) {
      RawReply reply;
      if (r.target.find("?list") != std::string::npos) reply.body = "{}";
      if (r.target.ends_with("?uploads")) reply.body = R"({"UploadId":"u1","BlkSize":4194304})";
      if (r.method == "HEAD") reply.headers = {{"Content-Length", "5"}};
      return reply;
    });
  }
};

TEST_F(OperationsTest, WireForms) {
  struct Case {
    const char* name;
    std::function<Error(ZorbRequest&)> call;
    const char* method;
    std::string target;
    Names headers;
    const char* toSign;  // nullptr: not signed
    std::string body;
  };
  const Names kBare = {"Authorization", "Host", "User-Agent"};
  const Names kEmptyBody = {"Authorization", "Content-Length", "Host", "User-Agent"};
  const Case cases[] = {
      {"HeadFile", [](ZorbRequest& z) { return z.HeadFile(kKey); }, "HEAD", kPath, kBare,
       "HEAD\n\n\n\n/bkt/dir/a b?#%.txt", ""},
      {"DeleteFile", [](ZorbRequest& z) { return z.DeleteFile(kKey); }, "DELETE", kPath, kBare,
       "DELETE\n\n\n\n/bkt/dir/a b?#%.txt", ""},
      {"IOPut with metadata",
       [](ZorbRequest& z) {
         z.RequestHeader.Set("x-zorb-meta-fsperm", "420");
         z.RequestHeader.Set("X-ZORB-STORAGE-CLASS", "IA");
         return z.IOPut("hello", kKey, "text/plain");
       },
       "PUT",
       kPath,
       {"Authorization", "Content-Length", "Content-Type", "Host", "User-Agent",
        "X-Zorb-Meta-Fsperm", "X-Zorb-Storage-Class"},
       "PUT\n\ntext/plain\n\n/bkt/dir/a b?#%.txt",
       "hello"},
      {"IOPut empty body",
       [](ZorbRequest& z) { return z.IOPut("", "empty", "text/plain"); },
       "PUT",
       "/empty",
       {"Authorization", "Content-Length", "Content-Type", "Host", "User-Agent"},
       "PUT\n\ntext/plain\n\n/bkt/empty",
       ""},
      {"Rename", [](ZorbRequest& z) { return z.Rename(kKey, "new dir/x+y", "true"); }, "PUT",
       std::string(kPath) + "?force=true&newFileName=new+dir%2Fx%2By", kEmptyBody,
       "PUT\n\n\n\n/bkt/dir/a b?#%.txt", ""},
      {"Restore", [](ZorbRequest& z) { return z.Restore(kKey); }, "PUT",
       std::string(kPath) + "?restore", kEmptyBody, "PUT\n\n\n\n/bkt/dir/a b?#%.txt", ""},
      {"PrefixFileList limit 0",
       [](ZorbRequest& z) { return z.PrefixFileList("a/b c", "", 0).err; }, "GET",
       "/?list&limit=20&marker=&prefix=a%2Fb+c", kBare, "GET\n\n\n\n/bkt/", ""},
      {"PrefixFileList limit 1", [](ZorbRequest& z) { return z.PrefixFileList("", "m k", 1).err; },
       "GET", "/?list&limit=1&marker=m+k&prefix=", kBare, "GET\n\n\n\n/bkt/", ""},
      {"PrefixFileList negative limit",
       [](ZorbRequest& z) { return z.PrefixFileList("", "", -5).err; }, "GET",
       "/?list&limit=-5&marker=&prefix=", kBare, "GET\n\n\n\n/bkt/", ""},
      {"ListObjects max keys 0", [](ZorbRequest& z) { return z.ListObjects("p/", "", "/", 0).err; },
       "GET", "/?listobjects&delimiter=%2F&marker=&max-keys=100&prefix=p%2F", kBare,
       "GET\n\n\n\n/bkt/", ""},
      {"ListObjects max keys 1", [](ZorbRequest& z) { return z.ListObjects("", "p/x", "", 1).err; },
       "GET", "/?listobjects&delimiter=&marker=p%2Fx&max-keys=1&prefix=", kBare, "GET\n\n\n\n/bkt/",
       ""},
      {"InitiateMultipartUpload",
       [](ZorbRequest& z) {
         z.RequestHeader.Set("X-Zorb-Storage-Class", "IA");
         return z.InitiateMultipartUpload(kKey, "video/mp4").err;
       },
       "POST",
       std::string(kPath) + "?uploads",
       {"Authorization", "Content-Length", "Content-Type", "Host", "User-Agent",
        "X-Zorb-Storage-Class"},
       "POST\n\nvideo/mp4\n\n/bkt/dir/a b?#%.txt",
       ""},
      {"Download",
       [this](ZorbRequest& z) {
         return z.Download("http://bkt." + server.host() + "/a%20b?Expires=1&Signature=s");
       },
       "GET",
       "/a%20b?Expires=1&Signature=s",
       {"Host", "User-Agent"},
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zr = NewClient();
    Error err = c.call(*zr);
    ASSERT_TRUE(err.ok()) << err.message();
    RawRequest r = server.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(SortedNames(r), c.headers);
    EXPECT_EQ(r.Header("Host"), "bkt." + server.host());
    EXPECT_EQ(r.Header("User-Agent"), "VESKFS/1.1");
    if (c.toSign) {
      EXPECT_EQ(r.Header("Authorization"), Signed(c.toSign, r));
    }
    EXPECT_EQ(r.body, c.body);
    if (r.HasHeader("Content-Length")) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(OperationsTest, IOPutSendsTheMetadataValuesAndRefusesAnEmptyKey) {
  z->RequestHeader.Add("X-Zorb-Meta-Fsuid", "1000");
  z->RequestHeader.Add("X-Zorb-Meta-Fsgid", "100");
  ASSERT_TRUE(z->IOPut(std::string(100000, 'x'), "big", "application/octet-stream").ok());
  RawRequest r = server.last();
  EXPECT_EQ(r.Header("X-Zorb-Meta-Fsuid"), "1000");
  EXPECT_EQ(r.Header("X-Zorb-Meta-Fsgid"), "100");
  EXPECT_EQ(r.body, std::string(100000, 'x'));
  EXPECT_FALSE(r.HasHeader("Expect"));

  size_t before = server.requests().size();
  Error err = z->IOPut("data", "", "text/plain");
  EXPECT_EQ(err.message(), "keyName cannot be empty");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(OperationsTest, ListingsDecodeOnlySuccessfulReplies) {
  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.body = R"({"BucketName":"bkt","NextMarker":"n","DataSet":[{"FileName":"a","Size":3}]})";
    return reply;
  });
  auto ok = z->PrefixFileList("", "", 0);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value.NextMarker, "n");
  ASSERT_EQ(ok.value.DataSet.size(), 1u);
  EXPECT_EQ(ok.value.DataSet[0].Size, 3);

  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.status = 403;
    reply.reason = "Forbidden";
    reply.body = R"({"Name":"not for you"})";
    return reply;
  });
  auto denied = z->ListObjects("", "", "", 0);
  EXPECT_EQ(denied.err.message(),
            "Remote response code is 403 - Forbidden not 2xx call DumpResponse(true) show "
            "details");
  EXPECT_EQ(denied.value, ListObjectsResponse());
  EXPECT_EQ(z->LastResponseStatus, 403);

  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.body = R"({"Name":"bkt","MaxKeys":7})";
    return reply;
  });
  auto partial = z->ListObjects("", "", "", 0);
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(partial.value.Name, "bkt");

  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.body = "<html>";
    return reply;
  });
  EXPECT_FALSE(z->PrefixFileList("", "", 0).ok());
}

TEST_F(OperationsTest, PrivateURLIsSignedAndFetchable) {
  // Expires 1700000002; "GET\n\n\n1700000002\n/bkt/a b.txt" signed with
  //   printf '%s' "$s" | openssl dgst -sha1 -hmac "Sk3y/secret+value" -binary | base64
  // gives xA8CbBacPpgR/SEOCVrmr+fHz7U=, whose "/", "+" and "=" are escaped in the query.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000002 - 86400));
  std::string url = z->GetPrivateURL("a b.txt", std::chrono::hours(24), now);
  EXPECT_EQ(url, "http://bkt." + server.host() +
                     "/a%20b.txt?Expires=1700000002&Signature=xA8CbBacPpgR%2FSEOCVrmr%2BfHz7U%3D"
                     "&VireoPublicKey=PUBKEY01");
  EXPECT_TRUE(server.requests().empty());

  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.headers = {{"ETag", "\"e1\""}};
    reply.body = "content";
    return reply;
  });
  ASSERT_TRUE(z->Download(url).ok());
  EXPECT_EQ(server.last().target,
            "/a%20b.txt?Expires=1700000002&Signature=xA8CbBacPpgR%2FSEOCVrmr%2BfHz7U%3D"
            "&VireoPublicKey=PUBKEY01");
  EXPECT_FALSE(server.last().HasHeader("Authorization"));
  EXPECT_EQ(z->LastResponseBody, "content");
  EXPECT_EQ(z->CurrEtag, "e1");

  EXPECT_FALSE(z->Download("not a url").ok());
}

class MultipartTest : public OperationsTest {
 protected:
  std::shared_ptr<MultipartState> Start(ZorbRequest& zr) {
    auto r = zr.InitiateMultipartUpload("big file", "video/mp4");
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
};

TEST_F(MultipartTest, StartGivesTheStoresStateAndPartsGoOutSigned) {
  auto st = Start(*z);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->GetUploadID(), "u1");
  EXPECT_EQ(st->BlkSize, 4194304);
  EXPECT_EQ(st->KeyName(), "big file");
  EXPECT_EQ(st->MimeType(), "video/mp4");

  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.headers = {{"Etag", "\"p0\""}};
    return reply;
  });
  int lastStatus = z->LastResponseStatus;
  std::string lastBody = z->LastResponseBody;
  ASSERT_TRUE(z->UploadPart("part-zero", *st, 0).ok());
  RawRequest r = server.last();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/big%20file?partNumber=0&uploadId=u1");
  EXPECT_EQ(SortedNames(r),
            (Names{"Authorization", "Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.Header("Authorization"), Signed("PUT\n\nvideo/mp4\n\n/bkt/big file", r));
  EXPECT_EQ(r.body, "part-zero");
  EXPECT_EQ(z->CurrEtag, "p0");
  // A part upload leaves the last-reply fields alone.
  EXPECT_EQ(z->LastResponseStatus, lastStatus);
  EXPECT_EQ(z->LastResponseBody, lastBody);

  // With the digest flag the MD5 hex is sent and signed.
  auto withMd5 = NewClient(true);
  ASSERT_TRUE(withMd5->UploadPart("The quick brown fox jumps over the lazy dog", *st, 1).ok());
  r = server.last();
  EXPECT_EQ(r.Header("Content-MD5"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(r.Header("Authorization"),
            Signed("PUT\n9e107d9d372bb6826bd81d3542a419d6\nvideo/mp4\n\n/bkt/big file", r));

  // Both parts' ETags were recorded, without their quotes, for the finish.
  ASSERT_TRUE(z->FinishMultipartUpload(*st).ok());
  EXPECT_EQ(server.last().body, "p0,p0");
}

TEST_F(MultipartTest, FinishListsPartsByNumber) {
  auto st = Start(*z);
  ASSERT_NE(st, nullptr);
  server.SetHandler([](const RawRequest& r) {
    RawReply reply;
    if (r.target.ends_with("?uploads")) reply.body = R"({"UploadId":"u1","BlkSize":4194304})";
    if (r.method == "PUT") {
      std::string part = r.target.substr(r.target.find("partNumber=") + 11, 1);
      reply.headers = {{"Etag", "\"e" + part + "\""}};
    }
    return reply;
  });
  for (int part : {2, 0, 1}) {
    ASSERT_TRUE(z->UploadPart("x", *st, part).ok());
  }
  ASSERT_TRUE(z->FinishMultipartUpload(*st).ok());
  RawRequest r = server.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/big%20file?uploadId=u1");
  EXPECT_EQ(r.body, "e0,e1,e2");
  EXPECT_EQ(r.Header("Content-Length"), "8");
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.Header("Authorization"), Signed("POST\n\nvideo/mp4\n\n/bkt/big file", r));

  // Parts 0 and 2 only: two entries, so part 2 is not listed and part 1 is empty.
  auto gap = Start(*z);
  ASSERT_NE(gap, nullptr);
  ASSERT_TRUE(z->UploadPart("x", *gap, 0).ok());
  ASSERT_TRUE(z->UploadPart("x", *gap, 2).ok());
  ASSERT_TRUE(z->FinishMultipartUpload(*gap).ok());
  EXPECT_EQ(server.last().body, "e0,");

  // No parts: an empty body.
  auto none = Start(*z);
  ASSERT_NE(none, nullptr);
  ASSERT_TRUE(z->FinishMultipartUpload(*none).ok());
  EXPECT_EQ(server.last().body, "");

  ASSERT_TRUE(z->AbortMultipartUpload(*st).ok());
  r = server.last();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.target, "/big%20file?uploadId=u1");
  EXPECT_EQ(r.Header("Authorization"), Signed("DELETE\n\n\n\n/bkt/big file", r));
}

TEST_F(MultipartTest, FailedPartRecordsNothing) {
  auto st = Start(*z);
  ASSERT_NE(st, nullptr);
  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.status = 500;
    reply.reason = "Oops";
    reply.headers = {{"Etag", "\"bad\""}};
    return reply;
  });
  Error err = z->UploadPart("x", *st, 0);
  EXPECT_EQ(err.message(),
            "Remote response code is 500 - Internal Server Error not 2xx call DumpResponse(true) "
            "show details");
  EXPECT_EQ(z->CurrEtag, "");
  server.SetHandler([](const RawRequest&) { return RawReply(); });
  ASSERT_TRUE(z->FinishMultipartUpload(*st).ok());
  EXPECT_EQ(server.last().body, "");
}

TEST_F(MultipartTest, PartRepliesAreReadAtMost1024Bytes) {
  auto st = Start(*z);
  ASSERT_NE(st, nullptr);
  // A short reply body is read to its end, so the connection carries the next request.
  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.headers = {{"Etag", "e"}};
    reply.body = std::string(1024, 'b');
    return reply;
  });
  int before = server.connections();
  ASSERT_TRUE(z->UploadPart("x", *st, 0).ok());
  ASSERT_TRUE(z->UploadPart("x", *st, 1).ok());
  EXPECT_EQ(server.connections(), before);
  // A long one is not downloaded: reading stops after 1024 bytes and the connection is
  // given up instead.
  server.SetHandler([](const RawRequest&) {
    RawReply reply;
    reply.headers = {{"Etag", "e"}};
    reply.body = std::string(8 << 20, 'b');
    return reply;
  });
  ASSERT_TRUE(z->UploadPart("x", *st, 2).ok());
  ASSERT_TRUE(z->UploadPart("x", *st, 3).ok());
  EXPECT_EQ(server.connections(), before + 1);
  ASSERT_TRUE(z->HeadFile("k").ok());
  EXPECT_EQ(server.connections(), before + 2);
  ASSERT_TRUE(z->FinishMultipartUpload(*st).ok());
  EXPECT_EQ(server.last().body, "e,e,e,e");
}

}  // namespace
}  // namespace veskfs::zorb::testing
