// JSON forms of the listing records, the multipart start reply and the settings record.
#include <gtest/gtest.h>

#include "zorb/file.h"
#include "zorb/multipart.h"
#include "zorb/request.h"

namespace veskfs::zorb {
namespace {

TEST(RecordsTest, FileListKeysMatchWithoutRegardToCase) {
  FileListResponse r;
  ASSERT_TRUE(UnmarshalJSON(R"({"bucketname":"bkt","BUCKETID":"id7","nextMarker":"m2",
      "Unknown":{"x":[1]},"dataset":[
        {"FileName":"a/b","hash":"e1","MIMETYPE":"text/plain","First_Object":"f",
         "size":12,"createtime":1700000000,"ModifyTime":1700000100,
         "storageclass":"IA","restorestatus":"done"},
        {"FileName":"c","Size":null}]})",
                            r)
                  .ok());
  EXPECT_EQ(r.BucketName, "bkt");
  EXPECT_EQ(r.BucketID, "id7");
  EXPECT_EQ(r.NextMarker, "m2");
  ASSERT_EQ(r.DataSet.size(), 2u);
  FileDataSet want{"", "a/b", "e1", "text/plain", "f", 12, 1700000000, 1700000100, "IA", "done"};
  EXPECT_EQ(r.DataSet[0], want);
  EXPECT_EQ(r.DataSet[1].FileName, "c");
  EXPECT_EQ(r.DataSet[1].Size, 0);
}

TEST(RecordsTest, ObjectListDecodes) {
  ListObjectsResponse r;
  ASSERT_TRUE(UnmarshalJSON(R"({"Name":"bkt","Prefix":"d/","MaxKeys":"100","Delimiter":"/",
      "IsTruncated":true,"NextMarker":"d/z",
      "Contents":[{"Key":"d/a","MimeType":"text/plain","LastModified":5,"CreateTime":4,
                   "Etag":"e","Size":"3","StorageClass":"STANDARD",
                   "UserMeta":{"fsuid":"1000","fsperm":"420"}}],
      "CommonPrefixes":[{"Prefix":"d/e/"},{"prefix":"d/f/"}]})",
                            r)
                  .ok());
  EXPECT_TRUE(r.IsTruncated);
  EXPECT_EQ(r.MaxKeys, "100");
  ASSERT_EQ(r.Contents.size(), 1u);
  EXPECT_EQ(r.Contents[0].Size, "3");
  EXPECT_EQ(r.Contents[0].UserMeta.at("fsperm"), "420");
  ASSERT_EQ(r.CommonPrefixes.size(), 2u);
  EXPECT_EQ(r.CommonPrefixes[1].Prefix, "d/f/");
}

TEST(RecordsTest, DecodingErrors) {
  // Not JSON: the reader's error, nothing filled.
  FileListResponse bad;
  EXPECT_FALSE(UnmarshalJSON(R"({"BucketName":"bkt",)", bad).ok());
  EXPECT_EQ(bad, FileListResponse());
  EXPECT_FALSE(UnmarshalJSON("", bad).ok());

  // A value of the wrong type skips its field; the rest is filled and the first mismatch
  // is reported.
  ListObjectsResponse r;
  Error err = UnmarshalJSON(
      R"({"Name":"bkt","MaxKeys":100,"Contents":[{"Key":"k","Size":3,"LastModified":"x"}],
          "IsTruncated":"yes","NextMarker":"n"})",
      r);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("MaxKeys"), std::string::npos) << err.message();
  EXPECT_EQ(r.Name, "bkt");
  EXPECT_EQ(r.MaxKeys, "");
  EXPECT_FALSE(r.IsTruncated);
  EXPECT_EQ(r.NextMarker, "n");
  ASSERT_EQ(r.Contents.size(), 1u);
  EXPECT_EQ(r.Contents[0].Key, "k");
  EXPECT_EQ(r.Contents[0].Size, "");

  FileListResponse floaty;
  EXPECT_FALSE(UnmarshalJSON(R"({"DataSet":[{"Size":1.5}]})", floaty).ok());
}

TEST(RecordsTest, StringLeavesEmptyFieldsOutInDeclarationOrder) {
  EXPECT_EQ(FileListResponse().String(), "{}\n");

  FileListResponse f;
  f.BucketName = "bkt";
  f.DataSet.push_back(FileDataSet{"", "a", "", "", "", 7, 0, 0, "", ""});
  EXPECT_EQ(f.String(),
            "{\n"
            " \"BucketName\": \"bkt\",\n"
            " \"DataSet\": [\n"
            "  {\n"
            "   \"FileName\": \"a\",\n"
            "   \"Size\": 7\n"
            "  }\n"
            " ]\n"
            "}\n");

  ListObjectsResponse l;
  l.Prefix = "p/";
  l.IsTruncated = true;
  l.Contents.push_back(ObjectInfo{"p/k", "", 9, 0, "", "1", "", {{"z", "1"}, {"a", "2"}}});
  l.CommonPrefixes.push_back(CommonPreInfo{""});
  EXPECT_EQ(l.String(),
            "{\n"
            " \"Prefix\": \"p/\",\n"
            " \"IsTruncated\": true,\n"
            " \"Contents\": [\n"
            "  {\n"
            "   \"Key\": \"p/k\",\n"
            "   \"LastModified\": 9,\n"
            "   \"Size\": \"1\",\n"
            "   \"UserMeta\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "   }\n"
            "  }\n"
            " ],\n"
            " \"CommonPrefixes\": [\n"
            "  {}\n"
            " ]\n"
            "}\n");

  // What String writes reads back the same.
  ListObjectsResponse back;
  ASSERT_TRUE(UnmarshalJSON(l.String(), back).ok());
  EXPECT_EQ(back, l);
}

// The store's whole-object ETag of given bytes, as a check of a lost answer computes it.
TEST(RecordsTest, ContentEtagHasTheStoresForm) {
  EXPECT_EQ(ContentEtag("abc"), "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid");
  EXPECT_EQ(ContentEtag(""), "AQAAANo5o-5ea0sNMlW_75VgGJCv2AcJ");
  EXPECT_EQ(ContentEtag(std::string((4 << 20) + 1, 'a')), "AgAAACeGn00gWdbfwEIHaUpzu4drHeun");
}

TEST(RecordsTest, MultipartStartReply) {
  MultipartState s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"uploadid":"u1","BLKSIZE":4194304,"Bucket":"x"})").ok());
  EXPECT_EQ(s.GetUploadID(), "u1");
  EXPECT_EQ(s.BlkSize, 4194304);

  MultipartState bad;
  EXPECT_FALSE(bad.UnmarshalJSON("not json").ok());
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"UploadId":5})").ok());
  EXPECT_EQ(bad.GetUploadID(), "");
}

TEST(RecordsTest, ConfigKeys) {
  Config c;
  ASSERT_TRUE(UnmarshalJSON(R"({"public_key":"pk","PRIVATE_KEY":"sk","bucket_name":"b",
      "file_host":"h","bucket_host":"bh","verfiy_upload_md5":true})",
                            c)
                  .ok());
  EXPECT_EQ(c.PublicKey, "pk");
  EXPECT_EQ(c.PrivateKey, "sk");
  EXPECT_EQ(c.BucketName, "b");
  EXPECT_EQ(c.FileHost, "h");
  EXPECT_EQ(c.BucketHost, "bh");
  EXPECT_TRUE(c.VerifyUploadMD5);
}

}  // namespace
}  // namespace veskfs::zorb
