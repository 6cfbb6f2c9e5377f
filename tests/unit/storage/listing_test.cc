#include "storage/listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

zorb::FileListResponse FileList(std::vector<std::string> keys, std::string next = "") {
  zorb::FileListResponse r;
  r.NextMarker = std::move(next);
  int64_t t = 1600000000;
  for (auto& k : keys) {
    zorb::FileDataSet e;
    e.FileName = std::move(k);
    e.Size = 7;
    e.CreateTime = t;
    e.ModifyTime = t + 1;
    r.DataSet.push_back(std::move(e));
  }
  return r;
}

zorb::ObjectInfo Obj(std::string key, std::string size = "3",
                     std::map<std::string, std::string> meta = {}) {
  zorb::ObjectInfo o;
  o.Key = std::move(key);
  o.Size = std::move(size);
  o.LastModified = 1600000001;
  o.CreateTime = 1600000000;
  o.StorageClass = "IA";
  o.UserMeta = std::move(meta);
  return o;
}

zorb::ListObjectsResponse ObjList(std::vector<zorb::ObjectInfo> contents,
                                  std::vector<std::string> prefixes) {
  zorb::ListObjectsResponse r;
  r.Contents = std::move(contents);
  for (auto& p : prefixes) r.CommonPrefixes.push_back({std::move(p)});
  return r;
}

std::vector<std::string> Keys(const ListObjectsReply& r) {
  std::vector<std::string> out;
  for (const auto& o : r.objects) out.push_back(o.key);
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  bool Logged(std::string_view text) { return log_.Logged(text); }
  testing::LogCapture log_;
};

TEST_F(ListingTest, FileListObjects) {
  ListObjectsRequest flat{"", "d/", 1, "", std::nullopt};
  // A page holding only the directory's own object lists nothing, but goes on.
  auto onlyMarker = convert_file_list(flat, FileList({"d/"}, "d/"));
  EXPECT_TRUE(onlyMarker.objects.empty());
  EXPECT_TRUE(onlyMarker.isTrunc);
  EXPECT_EQ(onlyMarker.marker, "d/");

  ListObjectsRequest oneLevel{"/", "d/", 100, "", std::nullopt};
  auto r = convert_file_list(oneLevel, FileList({"d/", "d/a", "d/b/c", "d/b/e", "d/c/"}));
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"d/a"}));
  EXPECT_EQ(r.commonPrefixes, (std::vector<std::string>{"d/b", "d/c"}));
  EXPECT_FALSE(r.isTrunc);  // an empty NextMarker ends the paging, full page or not
  const ObjectInfo& a = r.objects[0];
  EXPECT_EQ(a.size, 7u);
  EXPECT_EQ(a.ctime, TimePoint(std::chrono::seconds(1600000000)));
  EXPECT_EQ(a.mtime, TimePoint(std::chrono::seconds(1600000001)));
  EXPECT_FALSE(a.mode);
  EXPECT_TRUE(a.metadata.empty());
  EXPECT_TRUE(a.noUserMeta);  // the file list carries none

  // Any non-empty delimiter means "/"; an empty one lists every key flat.
  ListObjectsRequest other{",", "d/", 100, "", std::nullopt};
  EXPECT_EQ(convert_file_list(other, FileList({"d/a", "d/b/c"})).commonPrefixes,
            (std::vector<std::string>{"d/b"}));
  flat.max = 100;
  EXPECT_EQ(Keys(convert_file_list(flat, FileList({"d/", "d/a", "d/b/c"}))),
            (std::vector<std::string>{"d/a", "d/b/c"}));
}

TEST_F(ListingTest, ObjectListObjects) {
  ListObjectsRequest req{"/", "d/", 100, "", std::nullopt};
  auto page =
      ObjList({Obj("d/", "0"), Obj("d/x"),
               Obj("d/y", "3", {{"fsuid", "1000"}, {"fsgid", "x1"}, {"fsperm", "2147484141"}})},
              {"d/x/"});
  page.IsTruncated = true;
  page.NextMarker = "d/y";
  auto r = convert_object_list(req, page);
  ASSERT_TRUE(r.ok());
  // "d/x" next to "d/x/" is shown as the directory only.
  EXPECT_EQ(Keys(r.value), (std::vector<std::string>{"d/", "d/y"}));
  EXPECT_EQ(r.value.commonPrefixes, (std::vector<std::string>{"d/x/"}));
  EXPECT_TRUE(r.value.isTrunc);
  EXPECT_EQ(r.value.marker, "d/y");
  const ObjectInfo& y = r.value.objects[1];
  EXPECT_EQ(y.uid, 1000u);
  EXPECT_FALSE(y.gid);
  EXPECT_EQ(y.mode, 0x800001EDu);
  EXPECT_EQ(y.metadata.at("fsgid"), "x1");  // bare names
  EXPECT_EQ(y.storage_class, "IA");
  EXPECT_TRUE(
      Logged("ERROR ls parse gid error, key=fsgid, v=x1, err=strconv.ParseUint: "
             "parsing \"x1\": invalid syntax"));

  // The time set through the volume and a device number.
  auto set = convert_object_list(
      req, ObjList({Obj("d/t", "0", {{"fsmtime", "1577836800.000000001"}, {"fsrdev", "259"}}),
                    Obj("d/u", "0", {{"fsmtime", "soon"}})},
                   {}));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value.objects[0].fsmtime,
            TimePoint(std::chrono::seconds(1577836800)) + std::chrono::nanoseconds(1));
  EXPECT_EQ(set.value.objects[0].rdev, 259u);
  EXPECT_FALSE(set.value.objects[0].noUserMeta);
  EXPECT_FALSE(set.value.objects[1].fsmtime);
  EXPECT_TRUE(Logged("ERROR ls parse mtime error, key=fsmtime, v=soon"));

  auto bad = convert_object_list(req, ObjList({Obj("d/z", "12a")}, {}));
  EXPECT_EQ(bad.err.message(), "strconv.ParseUint: parsing \"12a\": invalid syntax");
}

TEST_F(ListingTest, KeysOutsideThePrefixAreSkippedWithAWarning) {
  ListObjectsRequest req{"/", "d/", 100, "", std::nullopt};
  auto r = convert_object_list(req, ObjList({Obj("e/x"), Obj("d/a")}, {"f/"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Keys(r.value), (std::vector<std::string>{"d/a"}));
  EXPECT_TRUE(r.value.commonPrefixes.empty());
  EXPECT_TRUE(Logged("WARNING listObjects skip e/x outside prefix d/"));

  EXPECT_EQ(Keys(convert_file_list(req, FileList({"c/z", "d/a"}))),
            (std::vector<std::string>{"d/a"}));
  auto tree = convert_file_list_tree("d/", FileList({"x/y", "d/a"}));
  EXPECT_EQ(tree.fTree.children.size(), 1u);
  auto tree2 = convert_object_list_tree("d/", ObjList({Obj("x")}, {"y/"}));
  ASSERT_TRUE(tree2.ok());
  EXPECT_TRUE(tree2.value.fTree.children.empty());
}

TEST_F(ListingTest, FileListTreeBuildsTheWholeSubtree) {
  auto r = convert_file_list_tree("", FileList({"a/b/c", "a/", "f"}, "f"));
  EXPECT_TRUE(r.isTrunc);
  const FTreeNode& root = r.fTree;
  EXPECT_EQ(root.typ, FTreeDir);
  EXPECT_EQ(root.name, "");
  ASSERT_EQ(root.children.size(), 2u);
  const FTreeNode& a = root.children.at("a");
  EXPECT_EQ(a.typ, FTreeDir);
  EXPECT_EQ(a.path, "/a");
  ASSERT_EQ(a.children.size(), 1u);  // "a/" adds nothing new
  const FTreeNode& b = a.children.at("b");
  EXPECT_EQ(b.typ, FTreeDir);
  const FTreeNode& c = b.children.at("c");
  EXPECT_EQ(c.typ, FTreeFile);
  EXPECT_EQ(c.path, "/a/b/c");
  EXPECT_EQ(c.oinfo.size, 7u);
  EXPECT_EQ(c.oinfo.key, "");  // file-list nodes carry only size and times
  EXPECT_EQ(root.children.at("f").typ, FTreeFile);

  // Under a prefix the paths start from it; the prefix's own object is left out.
  auto sub = convert_file_list_tree("d/", FileList({"d/", "d/x/y"}));
  ASSERT_EQ(sub.fTree.children.size(), 1u);
  EXPECT_EQ(sub.fTree.path, "d/");
  EXPECT_EQ(sub.fTree.children.at("x").path, "d/x");
  EXPECT_EQ(sub.fTree.children.at("x").children.at("y").path, "d/x/y");

  // A file and a directory of one name: the directory, in either order of the keys.
  for (const auto& keys :
       std::vector<std::vector<std::string>>{{"d/a", "d/a/", "d/a/x"}, {"d/a/x", "d/a"}}) {
    auto both = convert_file_list_tree("d/", FileList(keys));
    ASSERT_EQ(both.fTree.children.size(), 1u);
    const FTreeNode& a = both.fTree.children.at("a");
    EXPECT_EQ(a.typ, FTreeDir) << keys[0];
    EXPECT_EQ(a.path, "d/a");
    EXPECT_EQ(a.children.size(), 1u);
  }
}

TEST_F(ListingTest, ObjectListTreeIsOneLevel) {
  auto page =
      ObjList({Obj("d/"), Obj("d/f", "5", {{"fsperm", "420"}}), Obj("d/s")}, {"d/s/", "d/t/"});
  page.NextMarker = "d/t/";
  page.IsTruncated = true;
  auto r = convert_object_list_tree("d/", page);
  ASSERT_TRUE(r.ok());
  const auto& kids = r.value.fTree.children;
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids.at("t").typ, FTreeDir);
  EXPECT_EQ(kids.at("t").path, "d/t");
  EXPECT_TRUE(kids.at("t").children.empty());
  // "d/s" next to "d/s/" is the directory, as a lookup resolves it; the directory's own object
  // becomes a file node with the empty name.
  EXPECT_EQ(kids.at("s").typ, FTreeDir);
  EXPECT_EQ(kids.at("s").path, "d/s");
  EXPECT_EQ(kids.at("").typ, FTreeFile);
  EXPECT_EQ(kids.at("f").oinfo.key, "d/f");
  EXPECT_EQ(kids.at("f").oinfo.mode, 420u);
  EXPECT_EQ(kids.at("f").oinfo.size, 5u);
  EXPECT_TRUE(r.value.isTrunc);
  EXPECT_EQ(r.value.marker, "d/t/");

  EXPECT_FALSE(convert_object_list_tree("d/", ObjList({Obj("d/z", "-1")}, {})).ok());
}

// A store that ignores the delimiter (or answers nonsense) must not produce names with a
// "/": the kernel refuses such a directory entry and fails the whole listing.
TEST_F(ListingTest, ObjectListTreeSkipsWhatLiesDeeperThanOneLevel) {
  auto r = convert_object_list_tree(
      "d/", ObjList({Obj("d/a/b"), Obj("d/a/"), Obj("d/f")}, {"d/x/y/", "d/s/i", "d/t/"}));
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  for (const auto& [name, node] : r.value.fTree.children) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "t"}));
  EXPECT_TRUE(Logged("WARNING listObjects skip d/a/b deeper than one level below d/"));
  EXPECT_TRUE(Logged("WARNING listObjects skip d/x/y/ deeper than one level below d/"));
  EXPECT_TRUE(Logged("WARNING listObjects skip d/s/i deeper than one level below d/"));
}

// Keys such as "d/./x" would list "." or ".." a second time, "d//x" an entry without a name.
TEST_F(ListingTest, TreesLeaveOutDotAndEmptyNames) {
  const std::vector<std::string> odd = {"d/./x", "d/../x", "d/./", "d/../",   "d//x",
                                        "d//",   "d/.",    "d/..", "d/s/./y", "d/s//z"};
  std::vector<std::string> keys = odd;
  keys.insert(keys.end(), {"d/f", "d/s/g"});
  std::sort(keys.begin(), keys.end());
  auto tree = convert_file_list_tree("d/", FileList(keys));
  const auto& kids = tree.fTree.children;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids.at("f").typ, FTreeFile);
  ASSERT_EQ(kids.at("s").typ, FTreeDir);
  ASSERT_EQ(kids.at("s").children.size(), 1u);
  EXPECT_EQ(kids.at("s").children.at("g").path, "d/s/g");
  EXPECT_TRUE(Logged("INFO get_file_list skip d/./x: \".\" cannot be a directory entry"));
  EXPECT_TRUE(Logged("INFO get_file_list skip d//x: \"\" cannot be a directory entry"));
  // Above the odd part the directories are still there, as a lookup finds them.
  auto top = convert_file_list_tree("", FileList({"a/./x", "b//y"}));
  EXPECT_EQ(top.fTree.children.size(), 2u);
  EXPECT_TRUE(top.fTree.children.at("a").children.empty());

  // The object list gives them as one-level keys and common prefixes.
  std::vector<zorb::ObjectInfo> objects = {Obj("d/"), Obj("d/."), Obj("d/.."), Obj("d/f")};
  auto objTree = convert_object_list_tree("d/", ObjList(objects, {"d//", "d/./", "d/../", "d/s/"}));
  ASSERT_TRUE(objTree.ok());
  std::vector<std::string> names;
  for (const auto& [name, node] : objTree.value.fTree.children) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "f", "s"}));  // "": the own object
  // One call site names them all: past its burst the rest are only counted.
  EXPECT_EQ(log_.Count("cannot be a directory entry"), logger::Repeats::kBurst);

  // The flat listings keep every key: emptiness checks and renames must see them all.
  ListObjectsRequest flat{"", "d/", 100, "", std::nullopt};
  EXPECT_EQ(Keys(convert_file_list(flat, FileList(odd))), odd);
}

TEST_F(ListingTest, NegativeFileListSizeIsZero) {
  zorb::FileListResponse page = FileList({"d/a", "d/b"});
  page.DataSet[0].Size = -1;
  page.DataSet[1].Size = INT64_MIN;
  auto reply = convert_file_list(ListObjectsRequest{}, page);
  ASSERT_EQ(reply.objects.size(), 2u);
  EXPECT_EQ(reply.objects[0].size, 0u);
  EXPECT_EQ(reply.objects[1].size, 0u);
  EXPECT_TRUE(Logged("WARNING get_file_list d/a has negative size -1, taken as 0"));
  auto tree = convert_file_list_tree("d/", page);
  EXPECT_EQ(tree.fTree.children.at("a").oinfo.size, 0u);
  EXPECT_EQ(tree.fTree.children.at("b").oinfo.size, 0u);

  // The object list's sizes are decimal text: a sign does not parse, and the page fails.
  EXPECT_FALSE(object_list_record(Obj("d/a", "-1")).ok());
}

TEST_F(ListingTest, TimesBeyondTheClockAreHeldAtItsEdges) {
  zorb::FileListResponse files = FileList({"a", "b"});
  files.DataSet[0].ModifyTime = INT64_MAX;
  files.DataSet[1].CreateTime = INT64_MIN;
  auto reply = convert_file_list(ListObjectsRequest{}, files);
  ASSERT_EQ(reply.objects.size(), 2u);
  EXPECT_EQ(reply.objects[0].mtime, TimePoint::max());
  EXPECT_EQ(reply.objects[1].ctime, TimePoint::min());

  zorb::ObjectInfo o = Obj("a");
  o.LastModified = 9223372037;  // one second past the clock's end
  o.CreateTime = -9223372037;
  Result<ObjectInfo> rec = object_list_record(o);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec.value.mtime, TimePoint::max());
  EXPECT_EQ(rec.value.ctime, TimePoint::min());
}

}  // namespace
}  // namespace veskfs
