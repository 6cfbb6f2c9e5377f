#include "storage/vesk_al_wrapper.h"

#include <gtest/gtest.h>

#include "storage/mem_al.h"

namespace veskfs {
namespace {

class WrapperTest : public ::testing::Test {
 protected:
  void Make(std::string prefix) {
    auto mem = std::make_unique<MemAl>();
    mem_ = mem.get();
    al_ = std::make_unique<VeskAlWarpper>(std::move(mem), std::move(prefix));
    ASSERT_TRUE(al_->init(StorageConfig{}).ok());
  }
  MemAl* mem_ = nullptr;
  std::unique_ptr<VeskAlWarpper> al_;
};

TEST_F(WrapperTest, PrefixGoesInFrontOfKeysAndStaysInTheCallersRecord) {
  Make("data/");
  mem_->Put("data/a.txt", "abc");
  HeadFileRequest head{"a.txt"};
  auto r = al_->headFile(head);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(head.key, "data/a.txt");
  EXPECT_EQ(r.value.info.key, "data/a.txt");

  GetBlobRequest get{0, 3, "a.txt"};
  ASSERT_TRUE(al_->getBlob(get).ok());
  EXPECT_EQ(get.key, "data/a.txt");

  NullBuf empty;
  PutBlobRequest put{&empty, "d/", {}};
  ASSERT_TRUE(al_->putBlob(put).ok());
  EXPECT_EQ(put.key, "data/d/");
  EXPECT_TRUE(mem_->Contains("data/d/"));

  RestoreRequest restore{"a.txt"};
  ASSERT_TRUE(al_->restore(restore).ok());
  EXPECT_EQ(restore.name, "data/a.txt");

  RenameRequest rename{"a.txt", "b.txt"};
  ASSERT_TRUE(al_->rename(rename).ok());
  EXPECT_EQ(rename.src, "data/a.txt");
  EXPECT_EQ(rename.dst, "data/b.txt");
  EXPECT_EQ(mem_->Keys(), (std::vector<std::string>{"data/b.txt", "data/d/"}));

  ListObjectsRequest list{"/", "", 10, "", std::nullopt};
  auto l = al_->listObjects(list);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(list.prefix, "data/");
  ASSERT_EQ(l.value.objects.size(), 1u);
  EXPECT_EQ(l.value.objects[0].key, "data/b.txt");  // returned keys carry the prefix

  ListFileTreeRequest tree{"d/", 10, ""};
  ASSERT_TRUE(al_->listFileTree(tree).ok());
  EXPECT_EQ(tree.prefix, "data/d/");

  DeleteBlobRequest del{"b.txt"};
  ASSERT_TRUE(al_->deleteBlob(del).ok());
  EXPECT_EQ(del.key, "data/b.txt");
}

TEST_F(WrapperTest, MultipartPartsUseTheKeyOfTheStart) {
  Make("p/");
  InitMPutRequest init{"big"};
  auto started = al_->initMPut(init);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(init.key, "p/big");
  MPutUploadRequest part{started.value.stat, 0, PartData{"xyz", 3, true}, "big"};
  ASSERT_TRUE(al_->mputUpload(part).ok());
  EXPECT_EQ(part.key, "big");  // a message name only, never prefixed
  MPutFinishRequest fin{started.value.stat};
  ASSERT_TRUE(al_->mputFinish(fin).ok());
  ASSERT_TRUE(mem_->Get("p/big"));
  EXPECT_EQ(mem_->Get("p/big")->data, "xyz");
}

TEST_F(WrapperTest, EmptyPrefixLeavesKeysUnchanged) {
  Make("");
  mem_->Put("a", "1");
  HeadFileRequest head{"a"};
  ASSERT_TRUE(al_->headFile(head).ok());
  EXPECT_EQ(head.key, "a");
  RenameRequest rename{"a", "b"};
  ASSERT_TRUE(al_->rename(rename).ok());
  EXPECT_EQ(rename.src, "a");
  EXPECT_EQ(rename.dst, "b");
}

TEST_F(WrapperTest, ErrorsPassThroughUnchanged) {
  Make("p/");
  HeadFileRequest head{"missing"};
  EXPECT_EQ(al_->headFile(head).err, ErrENOENT);
  mem_->Put("p/secret", "x");
  mem_->Forbid("p/secret");
  HeadFileRequest denied{"secret"};
  EXPECT_EQ(al_->headFile(denied).err, SysError(EPERM));
}

}  // namespace
}  // namespace veskfs
