#include "storage/mem_al.h"

#include <gtest/gtest.h>

#include "storage/byte_stream.h"
#include "zorb/status.h"

namespace veskfs {
namespace {

std::string ReadBody(ReadCloser& body) {
  Result<std::string> all = ReadAll(body);
  EXPECT_TRUE(all.ok()) << all.err.message();
  return all.value;
}

std::vector<std::string> Names(const ListObjectsReply& r) {
  std::vector<std::string> out;
  for (const auto& o : r.objects) out.push_back(o.key);
  for (const auto& p : r.commonPrefixes) out.push_back("P:" + p);
  return out;
}

class MemAlTest : public ::testing::Test {
 protected:
  void Init(bool fileList) {
    StorageConfig c;
    c.enable_get_file_list = fileList;
    ASSERT_TRUE(al_.init(c).ok());
  }
  Result<PutBlobReply> Put(std::string key, std::string_view data,
                           std::map<std::string, std::string> meta = {}) {
    BytesReader r(data);
    PutBlobRequest req{&r, std::move(key), std::move(meta)};
    return al_.putBlob(req);
  }
  // Every page of a listing, joined.
  std::vector<std::string> ListAll(std::string prefix, std::string delimiter, uint32_t max,
                                   std::optional<ListBackend> backend, int* pages) {
    std::vector<std::string> all;
    std::string marker;
    *pages = 0;
    for (;;) {
      ListObjectsRequest req{delimiter, prefix, max, marker, backend};
      auto r = al_.listObjects(req);
      EXPECT_TRUE(r.ok()) << r.err.message();
      ++*pages;
      for (auto& n : Names(r.value)) all.push_back(n);
      if (!r.value.isTrunc || *pages > 100) return all;
      marker = r.value.marker;
    }
  }
  MemAl al_;
};

TEST_F(MemAlTest, ObjectListPagesByDelimiterAndMarkerInByteOrder) {
  Init(false);
  for (const char* k : {"d/", "d/a", "d/b/c", "d/b/e", "d/b-", "d/c", "d/x", "d/x/1", "e"}) {
    al_.Put(k, "");
  }
  int pages = 0;
  // "d/b-" sorts before "d/b/" ('-' < '/'); "d/x" is hidden by its common prefix "d/x/"
  // when both are on one page; a common prefix is not repeated on the next page.
  EXPECT_EQ(ListAll("d/", "/", 4, std::nullopt, &pages),
            (std::vector<std::string>{"d/", "d/a", "d/b-", "P:d/b/", "d/c", "P:d/x/"}));
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(ListAll("d/", "/", 1, std::nullopt, &pages),
            (std::vector<std::string>{"d/", "d/a", "d/b-", "P:d/b/", "d/c", "d/x", "P:d/x/"}));
  EXPECT_EQ(pages, 7);
  EXPECT_EQ(
      ListAll("d/", "", 3, std::nullopt, &pages),
      (std::vector<std::string>{"d/", "d/a", "d/b-", "d/b/c", "d/b/e", "d/c", "d/x", "d/x/1"}));
  EXPECT_EQ(pages, 3);
}

TEST_F(MemAlTest, FileListSkipsTheDirectoryObjectAndFoldsSubdirectories) {
  Init(true);
  for (const char* k : {"d/", "d/a", "d/b/c", "d/b/e"}) al_.Put(k, "");
  int pages = 0;
  EXPECT_EQ(ListAll("d/", "/", 100, std::nullopt, &pages),
            (std::vector<std::string>{"d/a", "P:d/b"}));
  // One key per page: the first page holds only the marker object and lists nothing.
  ListObjectsRequest first{"", "d/", 1, "", std::nullopt};
  auto r = al_.listObjects(first);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.objects.empty());
  EXPECT_TRUE(r.value.isTrunc);
  EXPECT_EQ(r.value.marker, "d/");
  EXPECT_EQ(ListAll("d/", "", 1, std::nullopt, &pages),
            (std::vector<std::string>{"d/a", "d/b/c", "d/b/e"}));
  EXPECT_EQ(pages, 4);
  // listBackend overrides the setting.
  EXPECT_EQ(ListAll("d/", "/", 100, ListBackend::ObjectList, &pages),
            (std::vector<std::string>{"d/", "d/a", "P:d/b/"}));
}

TEST_F(MemAlTest, FileTreeFollowsTheListingSetting) {
  for (bool fileList : {false, true}) {
    Init(fileList);
    for (const char* k : {"a/", "a/b/c", "a/f"}) al_.Put(k, "12");
    ListFileTreeRequest req{"a/", 100, ""};
    auto r = al_.listFileTree(req);
    ASSERT_TRUE(r.ok());
    const auto& kids = r.value.fTree.children;
    ASSERT_TRUE(kids.contains("b"));
    EXPECT_EQ(kids.at("b").typ, FTreeDir);
    // The object list gives one level; the file list the whole subtree.
    EXPECT_EQ(kids.at("b").children.size(), fileList ? 1u : 0u);
    EXPECT_EQ(kids.at("f").oinfo.size, 2u);
    EXPECT_EQ(kids.contains(""), !fileList);  // the directory's own object
  }
}

TEST_F(MemAlTest, MetadataRoundTripsThroughHeadAndListing) {
  Init(false);
  ASSERT_TRUE(Put("f", "hello",
                  {{"X-Zorb-Meta-Fsuid", "1000"},
                   {"x-zorb-meta-fsperm", "420"},
                   {"X-Zorb-Meta-Color", "red"}})
                  .ok());
  HeadFileRequest head{"f"};
  auto h = al_.headFile(head);
  ASSERT_TRUE(h.ok()) << h.err.message();
  EXPECT_EQ(h.value.info.size, 5u);
  EXPECT_EQ(h.value.info.uid, 1000u);
  EXPECT_EQ(h.value.info.mode, 420u);
  EXPECT_FALSE(h.value.info.gid);
  EXPECT_FALSE(h.value.isDir);
  EXPECT_EQ(h.value.info.metadata.at("X-Zorb-Meta-Color"), "red");
  EXPECT_EQ(h.value.info.storage_class, "STANDARD");

  ListObjectsRequest list{"", "", 10, "", std::nullopt};
  auto l = al_.listObjects(list);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l.value.objects.size(), 1u);
  EXPECT_EQ(l.value.objects[0].metadata.at("color"), "red");
  EXPECT_EQ(l.value.objects[0].uid, 1000u);

  ASSERT_TRUE(Put("dir", "", {{"X-Zorb-Meta-Fsperm", "2147484141"}}).ok());
  HeadFileRequest dir{"dir"};
  EXPECT_TRUE(al_.headFile(dir).value.isDir);
}

TEST_F(MemAlTest, CopyOntoItselfReplacesMetadataAndKeepsData) {
  Init(false);
  ASSERT_TRUE(Put("f", "data", {{"X-Zorb-Meta-Fsperm", "420"}, {"X-Zorb-Meta-Keep", "1"}}).ok());
  NullBuf empty;
  PutBlobRequest copy{&empty,
                      "f",
                      {{"X-Zorb-Copy-Source", "/bucket/f"},
                       {"X-Zorb-Metadata-Directive", "REPLACE"},
                       {"X-Zorb-Meta-Fsperm", "384"}}};
  ASSERT_TRUE(al_.putBlob(copy).ok());
  auto o = al_.Get("f");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->data, "data");
  EXPECT_EQ(o->meta, (std::map<std::string, std::string>{{"fsperm", "384"}}));
  PutBlobRequest missing{&empty, "g", {{"X-Zorb-Copy-Source", "/bucket/none"}}};
  EXPECT_EQ(al_.putBlob(missing).err.message(), zorb::StatusError(404).message());
}

TEST_F(MemAlTest, ErrorsAreMappedAsTheBackendMapsThem) {
  Init(false);
  al_.Put("x", "1");
  al_.Forbid("secret/");
  al_.Put("secret/k", "1");
  HeadFileRequest h1{"nope"}, h2{"secret/k"};
  EXPECT_EQ(al_.headFile(h1).err, ErrENOENT);
  EXPECT_EQ(al_.headFile(h2).err, SysError(EPERM));
  GetBlobRequest g1{0, 1, "nope"}, g2{0, 1, "secret/k"};
  EXPECT_EQ(al_.getBlob(g1).err, ErrENOENT);
  EXPECT_EQ(al_.getBlob(g2).err, SysError(EPERM));
  DeleteBlobRequest d{"nope"};
  EXPECT_EQ(al_.deleteBlob(d).err, ErrENOENT);
  RestoreRequest r{"nope"};
  EXPECT_EQ(al_.restore(r).err, ErrENOENT);
  EXPECT_EQ(Put("secret/new", "z").err.message(), zorb::StatusError(403).message());
  RenameRequest gone{"nope", "x"};
  EXPECT_TRUE(al_.rename(gone).ok());  // a missing source counts as moved
  EXPECT_EQ(al_.Get("x")->data, "1");
}

TEST_F(MemAlTest, RenameReplacesTheTarget) {
  Init(false);
  al_.Put("a", "new");
  al_.Put("b", "old");
  RenameRequest r{"a", "b"};
  ASSERT_TRUE(al_.rename(r).ok());
  EXPECT_EQ(al_.Keys(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(al_.Get("b")->data, "new");
}

TEST_F(MemAlTest, RangedDownloads) {
  Init(false);
  al_.Put("f", "0123456789");
  GetBlobRequest mid{2, 4, "f"}, tail{8, 100, "f"}, past{10, 1, "f"};
  auto r = al_.getBlob(mid);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(al_.OpenBodies(), 1);
  EXPECT_EQ(ReadBody(*r.value.body), "2345");
  r.value.body->Close();
  EXPECT_EQ(al_.OpenBodies(), 0);
  EXPECT_EQ(ReadBody(*al_.getBlob(tail).value.body), "89");
  EXPECT_EQ(al_.getBlob(past).err.message(), zorb::StatusError(416).message());
  al_.SetBodyLimit(3);
  EXPECT_EQ(ReadBody(*al_.getBlob(mid).value.body), "234");
}

TEST_F(MemAlTest, MultipartUpload) {
  MemAl al(MemAl::Options{"bucket", 4});
  ASSERT_TRUE(al.init(StorageConfig{}).ok());
  InitMPutRequest init{"big"};
  auto started = al.initMPut(init);
  ASSERT_TRUE(started.ok());
  auto stat = started.value.stat;
  EXPECT_EQ(stat->partSize, 4);
  EXPECT_EQ(al.OpenUploads(), 1u);

  MPutUploadRequest shortPart{stat, 0, PartData{"abc", 8, false}, "big"};
  auto refused = al.mputUpload(shortPart);
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused.value.partSizeErr);

  MPutUploadRequest noData{stat, 0, std::nullopt, "big"};
  EXPECT_FALSE(al.mputUpload(noData).ok());

  // Parts in any order; the last may be short.
  MPutUploadRequest p1{stat, 1, PartData{"5", 1, true}, "big"};
  MPutUploadRequest p0{stat, 0, PartData{"abcd", 4, false}, "big"};
  auto e1 = al.mputUpload(p1);
  ASSERT_TRUE(e1.ok());
  EXPECT_EQ(e1.value.etags, PartEtags("5"));
  ASSERT_TRUE(al.mputUpload(p0).ok());
  MPutFinishRequest fin{stat};
  ASSERT_TRUE(al.mputFinish(fin).ok());
  EXPECT_EQ(al.Get("big")->data, "abcd5");
  EXPECT_EQ(al.OpenUploads(), 0u);
  EXPECT_FALSE(al.mputFinish(fin).ok());  // the upload is gone

  MPutFinishRequest none{nullptr};
  EXPECT_EQ(al.mputFinish(none).err.message(), "mput not init");
}

TEST_F(MemAlTest, FinishWithAMissingPartFailsAndAbortDropsTheUpload) {
  MemAl al(MemAl::Options{"bucket", 1});
  InitMPutRequest init{"k"};
  auto stat = al.initMPut(init).value.stat;
  MPutUploadRequest p0{stat, 0, PartData{"a", 1, false}, "k"};
  MPutUploadRequest p2{stat, 2, PartData{"c", 1, true}, "k"};
  ASSERT_TRUE(al.mputUpload(p0).ok());
  ASSERT_TRUE(al.mputUpload(p2).ok());
  MPutFinishRequest fin{stat};
  EXPECT_FALSE(al.mputFinish(fin).ok());
  EXPECT_FALSE(al.Contains("k"));
  MPutAbortRequest abort{stat};
  ASSERT_TRUE(al.mputAbort(abort).ok());
  EXPECT_EQ(al.OpenUploads(), 0u);
}

TEST_F(MemAlTest, EtagsHaveTheStoresForm) {
  EXPECT_EQ(WholeObjectEtag("abc"), "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid");
  EXPECT_EQ(WholeObjectEtag(""), "AQAAANo5o-5ea0sNMlW_75VgGJCv2AcJ");
  EXPECT_EQ(PartEtags("abc"), (std::vector<std::string>{"qZk-NkcGgWq6PiVxeFDCbJzQ2J0="}));
  std::string big(4194305, 'x');
  auto two = PartEtags(big);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], PartEtags("x")[0]);
  EXPECT_EQ(PartEtags(std::string(4194304, 'x')).size(), 1u);
  EXPECT_EQ(Put("k", "abc").value.etag, "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid");
}

TEST_F(MemAlTest, CountsCallsAndFailsTheKthCall) {
  Init(false);
  al_.Put("f", "1");
  Error boom = Error::New("boom");
  al_.FailCall(AlOp::headFile, 2, boom);
  al_.FailCall(AlOp::deleteBlob, 1, ErrENOENT, 0);
  int hooked = 0;
  al_.SetHook(AlOp::headFile, [&] { ++hooked; });
  HeadFileRequest h{"f"};
  EXPECT_TRUE(al_.headFile(h).ok());
  EXPECT_EQ(al_.headFile(h).err, boom);
  EXPECT_TRUE(al_.headFile(h).ok());
  EXPECT_EQ(al_.Calls(AlOp::headFile), 3u);
  EXPECT_EQ(hooked, 3);
  DeleteBlobRequest d{"f"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(al_.deleteBlob(d).err, ErrENOENT);
  EXPECT_TRUE(al_.Contains("f"));  // failed before touching the store
  al_.ClearFailures();
  EXPECT_TRUE(al_.deleteBlob(d).ok());
  EXPECT_EQ(al_.Calls(AlOp::deleteBlob), 4u);
  EXPECT_EQ(al_.Calls(AlOp::putBlob), 0u);  // Put bypasses the counters
  al_.ResetCalls();
  EXPECT_EQ(al_.Calls(AlOp::headFile), 0u);
}

}  // namespace
}  // namespace veskfs
