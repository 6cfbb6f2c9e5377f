// Inode operations that change the store: owner and permission change (a copy of the object
// onto itself with new metadata) and the rename of files and whole directories.
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/config.h"
#include "common/logger.h"
#include "fs/dir.h"
#include "fs/inode.h"
#include "fs/veskfs.h"
#include "storage/listing.h"
#include "storage/meta.h"
#include "storage/osal.h"

namespace veskfs {

namespace {

// A header set as the log has always shown it: map[k:v k:v], keys in order.
std::string FormatHeaders(const std::map<std::string, std::string>& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// The key prefix of `name` in directory `parent` for a directory: "a/b/name/".
std::string ChildPrefix(Inode& parent, const std::string& name) {
  std::string path = parent.getFullPath();
  return (path.empty() ? "" : path + "/") + name + "/";
}

// Moves every object under srcPrefix, then the directory's own object, then the object of
// the directory's name. The first failure ends the move; what was moved stays moved.
Error RenameDir(OsAl& osal, const std::string& srcPrefix, const std::string& dstPrefix) {
  LOG_INFO("rename dir->dir {}->{}", srcPrefix, dstPrefix);
  std::string marker;
  for (;;) {
    ListObjectsRequest req;
    req.prefix = srcPrefix;
    req.max = 1000;
    req.marker = marker;
    req.listBackend = ListBackend::FileList;
    Result<ListObjectsReply> page = osal.listObjects(req);
    if (!page.ok()) return page.err;
    // The storage layer puts the configured prefix in front of req.prefix and of the keys.
    for (const ObjectInfo& obj : page.value.objects) {
      if (obj.key.size() <= req.prefix.size() || !obj.key.starts_with(req.prefix)) continue;
      std::string rest = obj.key.substr(req.prefix.size());
      RenameRequest mv{srcPrefix + rest, dstPrefix + rest};
      if (Result<RenameReply> r = osal.rename(mv); !r.ok()) return r.err;
    }
    if (!page.value.isTrunc) break;
    if (!MarkerMovesOn(marker, page.value.marker)) {
      LOG_ERROR("rename dir {}: page truncated without a new marker (sent \"{}\", got \"{}\")",
                srcPrefix, marker, page.value.marker);
      return ErrEIO;
    }
    marker = page.value.marker;
  }
  // The storage layer takes a missing source (a virtual directory has no own object) as done.
  RenameRequest own{srcPrefix, dstPrefix};
  if (Result<RenameReply> r = osal.rename(own); !r.ok()) return r.err;
  RenameRequest named{srcPrefix.substr(0, srcPrefix.size() - 1),
                      dstPrefix.substr(0, dstPrefix.size() - 1)};
  return osal.rename(named).err;
}

}  // namespace

Error Inode::setattr(const UStatX& st) {
  std::map<std::string, std::string> headers;
  if (st.uid) {
    LOG_INFO("change uid {}->{}", uid.load(), *st.uid);
    headers[std::string(kHeaderFsuid)] = std::to_string(*st.uid);
  }
  if (st.gid) {
    LOG_INFO("change gid {}->{}", gid.load(), *st.gid);
    headers[std::string(kHeaderFsgid)] = std::to_string(*st.gid);
  }
  if (st.mode) {
    uint32_t old = mode.load();
    LOG_INFO("change mode {}->{}, {}", FormatMode(old & kModePermMask),
             FormatMode(*st.mode & kModePermMask), FormatMode(old));
    headers[std::string(kHeaderFsperm)] =
        std::to_string((old & ~kModeBitsMask) | (*st.mode & kModeBitsMask));
  }
  if (st.mtime) headers[std::string(kHeaderFsmtime)] = FormatFsmtime(*st.mtime);
  if (headers.empty()) return {};
  // The root has no object of its own to carry metadata.
  if (inodeno == kRootInodeID) return SysError(ENOTSUP);

  std::string key = getFullPath();
  if (isDir()) key += "/";
  HeadFileRequest head{key};
  Result<HeadFileReply> info = fs.osal().headFile(head);
  if (info.ok()) {
    update(info.value.info);
    for (const auto& [name, value] : info.value.info.metadata) {
      if (name.starts_with(kMetaHeaderPrefix)) headers.try_emplace(name, value);
    }
    // The copy gives the object a new store time: the time shown so far stays.
    headers.try_emplace(std::string(kHeaderFsmtime), FormatFsmtime(info.value.info.mtime));
  } else if (info.err != ErrENOENT || !isDir()) {
    return info.err;
  } else {
    // A virtual directory: make sure it still exists, then write its object.
    std::shared_ptr<Dentry> d = getParent();
    std::shared_ptr<Dir> parentDir = d ? d->dir.lock() : nullptr;
    VESKFS_ASSERT(parentDir != nullptr, "setattr inode:{} has no parent entry", inodeno);
    Result<std::shared_ptr<Inode>> found = parentDir->doLookupDir(getBaseName(), key);
    if (!found.ok()) {
      LOG_ERROR("try to setattr for the inode that not existing {}", key);
      return found.err;
    }
    LOG_INFO("setattr dir is exist but vesk doesn't has object {}", key);
    VESKFS_ASSERT(found.value.get() == this, "setattr found inode:{} for inode:{}",
                  found.value->inodeno, inodeno);
    PutBlobRequest put;
    put.key = key;
    put.metaData = std::move(headers);
    if (Result<PutBlobReply> r = fs.osal().putBlob(put); !r.ok()) {
      LOG_ERROR("setattr error {}", r.err);
      return r.err;
    }
    apply(st);
    return {};
  }
  if (Error err = copyMetadata(key, std::move(headers))) {
    LOG_ERROR("setattr error {}", err);
    return err;
  }
  apply(st);
  return {};
}

Error Inode::copyMetadata(const std::string& key, std::map<std::string, std::string> headers) {
  headers[std::string(kHeaderMetadataDirective)] = "REPLACE";
  headers[std::string(kHeaderCopySource)] = "/" + fs.getBucket() + "/" + fs.config().prefix + key;
  LOG_INFO("setattr {}", FormatHeaders(headers));
  PutBlobRequest put;
  put.key = key;
  put.metaData = std::move(headers);
  return fs.osal().putBlob(put).err;
}

std::map<std::string, std::string> Inode::uploadMetadata() const {
  return {
      {std::string(kHeaderFsperm), std::to_string(mode.load())},
      {std::string(kHeaderFsuid), std::to_string(uid.load())},
      {std::string(kHeaderFsgid), std::to_string(gid.load())},
      {std::string(kHeaderFsmtime), FormatFsmtime(mtime.load())},
  };
}

Error Inode::storeUploadMetadata() { return copyMetadata(getFullPath(), uploadMetadata()); }

Result<std::string> Inode::readLink() {
  if (!isLink()) return {"", ErrEINVAL};
  const TimePoint version = storeMtime.load();
  {
    std::shared_lock<std::shared_mutex> lock(fs.nameMutex);
    if (extra_ && extra_->linkTarget && extra_->linkTarget->first == version) {
      return {extra_->linkTarget->second, {}};
    }
  }
  std::string target;
  if (const uint64_t n = size(); n > 0) {
    GetBlobRequest get;
    get.key = getFullPath();
    get.length = static_cast<int64_t>(n);
    Result<GetBlobReply> r = fs.osal().getBlob(get);
    if (!r.ok()) return {"", r.err};
    Result<std::string> body = ReadAll(*r.value.body);
    r.value.body->Close();
    if (!body.ok()) return {"", body.err};
    target = std::move(body.value);
  }
  std::unique_lock<std::shared_mutex> lock(fs.nameMutex);
  extraLocked().linkTarget.emplace(version, target);
  return {target, {}};
}

Error Inode::rename(const std::string& from, const std::string& to, Inode& dstParent) {
  std::shared_ptr<Dir> srcDir = getDir();
  std::shared_ptr<Dir> dstDir = dstParent.getDir();
  if (!srcDir || !dstDir) return ErrENOTDIR;
  Result<std::shared_ptr<Inode>> src = srcDir->lookup(from);
  if (!src.ok()) return src.err;
  Result<std::shared_ptr<Inode>> dst = dstDir->lookup(to);
  if (!dst.ok() && dst.err != ErrENOENT) return dst.err;
  const bool exists = dst.ok();

  if (src.value->isDir()) {
    if (exists) {
      if (!dst.value->isDir()) return ErrENOTDIR;
      if (!dstDir->checkEmpty(to)) return ErrENOTEMPTY;
    }
    return RenameDir(fs.osal(), src.value->getFullPath() + "/", ChildPrefix(dstParent, to));
  }
  // The store's rename would leave the directory object in place beside a new file.
  if (exists && dst.value->isDir()) return SysError(EISDIR);
  src.value->wait_for_write_finish();
  std::string dstKey = ChildPrefix(dstParent, to);
  dstKey.pop_back();
  RenameRequest req{src.value->getFullPath(), dstKey};
  return fs.osal().rename(req).err;
}

}  // namespace veskfs
