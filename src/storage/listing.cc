#include "storage/listing.h"

#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "storage/meta.h"
#include "zorb/request.h"

namespace veskfs {

namespace {

// Keys outside the request prefix would give names that do not belong to the directory.
bool InPrefix(std::string_view what, const std::string& s, const std::string& prefix) {
  if (s.starts_with(prefix)) return true;
  LOG_REPEATED(logger::kWarning, "{} skip {} outside prefix {}", what, s, prefix);
  return false;
}

std::optional<uint32_t> ListMeta(const std::map<std::string, std::string>& meta,
                                 const std::string& name, std::string_view what) {
  auto it = meta.find(name);
  if (it == meta.end()) return std::nullopt;
  Result<uint64_t> v = ParseUint(it->second, 32);
  if (!v.ok()) {
    LOG_REPEATED(logger::kError, "ls parse {} error, key={}, v={}, err={}", what, name, it->second,
                 v.err);
    return std::nullopt;
  }
  return static_cast<uint32_t>(v.value);
}

ObjectInfo FileListRecord(const zorb::FileDataSet& e) {
  ObjectInfo info;
  info.noUserMeta = true;
  // Cast as it is, a negative size would read as some 16 EiB.
  if (e.Size < 0)
    LOG_REPEATED(logger::kWarning, "get_file_list {} has negative size {}, taken as 0", e.FileName,
                 e.Size);
  info.size = e.Size < 0 ? 0 : static_cast<uint64_t>(e.Size);
  info.mtime = TimeFromUnix(e.ModifyTime);
  info.ctime = TimeFromUnix(e.CreateTime);
  info.etag = zorb::ZorbRequest::trimEtag(e.Hash);
  return info;
}

// One level below the prefix: a "/" inside a name would give a directory entry that the
// kernel refuses, failing the whole listing.
bool OneLevel(std::string_view what, std::string_view name, const std::string& s,
              const std::string& prefix) {
  if (name.find('/') == std::string_view::npos) return true;
  LOG_REPEATED(logger::kWarning, "{} skip {} deeper than one level below {}", what, s, prefix);
  return false;
}

// "." and ".." would repeat the two entries every directory has, and an empty name (from
// "d//x") is none: keys that give such a child name are not listed from there on.
bool EntryName(std::string_view what, std::string_view name, const std::string& s) {
  if (!name.empty() && name != "." && name != "..") return true;
  LOG_REPEATED(logger::kInfo, "{} skip {}: \"{}\" cannot be a directory entry", what, s, name);
  return false;
}

FTreeNode DirNode(std::string name, std::string path) {
  FTreeNode n;
  n.name = std::move(name);
  n.path = std::move(path);
  n.typ = FTreeDir;
  return n;
}

}  // namespace

bool MarkerMovesOn(std::string_view sent, std::string_view got) {
  return !got.empty() && got != sent;
}

bool ListingCanCarry(std::string_view key) {
  // Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, at most U+10FFFF.
  size_t i = 0;
  while (i < key.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (key.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(key[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

Result<ObjectInfo> object_list_record(zorb::ObjectInfo e) {
  Result<ObjectInfo> out;
  Result<uint64_t> size = ParseUint(e.Size, 64);
  if (!size.ok()) {
    out.err = size.err;
    return out;
  }
  ObjectInfo& info = out.value;
  info.size = size.value;
  info.mtime = TimeFromUnix(e.LastModified);
  info.ctime = TimeFromUnix(e.CreateTime);
  info.uid = ListMeta(e.UserMeta, "fsuid", "uid");
  info.gid = ListMeta(e.UserMeta, "fsgid", "gid");
  info.mode = ListMeta(e.UserMeta, "fsperm", "perm");
  if (auto t = e.UserMeta.find("fsmtime"); t != e.UserMeta.end()) {
    Result<TimePoint> v = ParseFsmtime(t->second);
    if (v.ok()) {
      info.fsmtime = v.value;
    } else {
      LOG_ERROR("ls parse mtime error, key={}, v={}, err={}", t->first, t->second, v.err);
    }
  }
  if (auto d = e.UserMeta.find("fsrdev"); d != e.UserMeta.end()) {
    Result<uint64_t> v = ParseUint(d->second, 64);
    if (v.ok()) {
      info.rdev = v.value;
    } else {
      LOG_ERROR("ls parse rdev error, key={}, v={}, err={}", d->first, d->second, v.err);
    }
  }
  info.key = std::move(e.Key);
  info.metadata = std::move(e.UserMeta);
  info.storage_class = std::move(e.StorageClass);
  info.etag = zorb::ZorbRequest::trimEtag(e.Etag);
  return out;
}

ListObjectsReply convert_file_list(const ListObjectsRequest& req, zorb::FileListResponse page) {
  ListObjectsReply reply;
  reply.marker = std::move(page.NextMarker);
  reply.isTrunc = !reply.marker.empty();
  std::vector<std::string> subdirs;  // in order of first appearance
  std::set<std::string, std::less<>> seen;
  for (zorb::FileDataSet& e : page.DataSet) {
    if (e.FileName == req.prefix) continue;
    if (!InPrefix("get_file_list", e.FileName, req.prefix)) continue;
    LOG_DEBUG("get_file_list {}", e.FileName);
    if (!req.delimiter.empty()) {
      std::string_view rest = std::string_view(e.FileName).substr(req.prefix.size());
      size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        std::string_view sub = rest.substr(0, slash);
        if (seen.insert(std::string(sub)).second) subdirs.emplace_back(sub);
        continue;
      }
    }
    ObjectInfo info = FileListRecord(e);
    info.key = std::move(e.FileName);
    reply.objects.push_back(std::move(info));
  }
  for (const std::string& sub : subdirs) reply.commonPrefixes.push_back(req.prefix + sub);
  return reply;
}

Result<ListObjectsReply> convert_object_list(const ListObjectsRequest& req,
                                             zorb::ListObjectsResponse page) {
  Result<ListObjectsReply> out;
  ListObjectsReply& reply = out.value;
  std::set<std::string, std::less<>> hidden;
  for (zorb::CommonPreInfo& info : page.CommonPrefixes) {
    std::string& cp = info.Prefix;
    if (!InPrefix("listObjects", cp, req.prefix)) continue;
    if (!cp.empty()) hidden.insert(cp.substr(0, cp.size() - 1));
    reply.commonPrefixes.push_back(std::move(cp));
  }
  for (zorb::ObjectInfo& e : page.Contents) {
    Result<ObjectInfo> rec = object_list_record(std::move(e));
    if (!rec.ok()) {
      out.err = rec.err;
      return out;
    }
    if (hidden.contains(rec.value.key)) continue;
    if (!InPrefix("listObjects", rec.value.key, req.prefix)) continue;
    reply.objects.push_back(std::move(rec.value));
  }
  reply.isTrunc = page.IsTruncated;
  reply.marker = std::move(page.NextMarker);
  return out;
}

ListFileTreeResp convert_file_list_tree(const std::string& prefix, zorb::FileListResponse page) {
  ListFileTreeResp resp;
  resp.fTree = DirNode("", prefix);
  resp.marker = std::move(page.NextMarker);
  resp.isTrunc = !resp.marker.empty();
  std::string_view base = prefix;
  if (base.ends_with('/')) base.remove_suffix(1);
  for (const zorb::FileDataSet& e : page.DataSet) {
    if (e.FileName == prefix) continue;
    if (!InPrefix("get_file_list", e.FileName, prefix)) continue;
    LOG_DEBUG("get_file_list {}", e.FileName);
    std::string_view rest = std::string_view(e.FileName).substr(prefix.size());
    FTreeNode* node = &resp.fTree;
    std::string path(base);
    for (;;) {
      size_t slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      // The last part is empty when the key names a directory, whose nodes now exist.
      if (slash == std::string_view::npos && part.empty()) break;
      if (!EntryName("get_file_list", part, e.FileName)) break;
      path.append("/").append(part);
      auto it = node->children.find(part);
      // "a" and "a/..." both present: the directory wins, as it does in lookups.
      if (slash == std::string_view::npos) {
        if (it != node->children.end() && it->second.typ == FTreeDir) {
          LOG_DEBUG("get_file_list {} is also a directory", e.FileName);
          break;
        }
        FTreeNode file;
        file.name = std::string(part);
        file.path = path;
        file.typ = FTreeFile;
        file.oinfo = FileListRecord(e);
        node->children.insert_or_assign(file.name, std::move(file));
        break;
      }
      if (it == node->children.end()) {
        it = node->children.emplace(std::string(part), DirNode(std::string(part), path)).first;
      } else if (it->second.typ == FTreeFile) {
        LOG_DEBUG("get_file_list {} is also a file", path);
        it->second = DirNode(std::string(part), path);
      }
      node = &it->second;
      rest.remove_prefix(slash + 1);
    }
  }
  return resp;
}

Result<ListFileTreeResp> convert_object_list_tree(const std::string& prefix,
                                                  zorb::ListObjectsResponse page) {
  Result<ListFileTreeResp> out;
  ListFileTreeResp& resp = out.value;
  resp.fTree = DirNode("", prefix);
  for (const zorb::CommonPreInfo& info : page.CommonPrefixes) {
    const std::string& cp = info.Prefix;
    if (cp.empty() || !InPrefix("listObjects", cp, prefix)) continue;
    std::string_view rest = std::string_view(cp).substr(prefix.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (!OneLevel("listObjects", rest, cp, prefix)) continue;
    if (!EntryName("listObjects", rest, cp)) continue;
    std::string name(rest);
    std::string path = prefix + name;
    resp.fTree.children.insert_or_assign(name, DirNode(name, std::move(path)));
  }
  for (zorb::ObjectInfo& e : page.Contents) {
    Result<ObjectInfo> rec = object_list_record(std::move(e));
    if (!rec.ok()) {
      out.err = rec.err;
      return out;
    }
    if (!InPrefix("listObjects", rec.value.key, prefix)) continue;
    FTreeNode file;
    file.name = rec.value.key.substr(prefix.size());
    if (!OneLevel("listObjects", file.name, rec.value.key, prefix)) continue;
    // The empty name is the directory's own object, which the caller knows to pass over.
    if (!file.name.empty() && !EntryName("listObjects", file.name, rec.value.key)) continue;
    // "a" next to "a/": the directory wins, as it does in lookups.
    if (auto it = resp.fTree.children.find(file.name);
        it != resp.fTree.children.end() && it->second.typ == FTreeDir) {
      LOG_DEBUG("listObjects {} is also a directory", rec.value.key);
      continue;
    }
    file.path = rec.value.key;
    file.typ = FTreeFile;
    file.oinfo = std::move(rec.value);
    resp.fTree.children.insert_or_assign(file.name, std::move(file));
  }
  resp.isTrunc = page.IsTruncated;
  resp.marker = std::move(page.NextMarker);
  return out;
}

}  // namespace veskfs
