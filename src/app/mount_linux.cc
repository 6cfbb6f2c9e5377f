#include "app/mount_linux.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <utility>

#include "app/mount_point.h"
#include "app/pprof/debug_pages.h"
#include "app/pprof/pprof_server.h"
#include "common/duration.h"
#include "common/logger.h"
#include "data/cacher.h"
#include "data/checksum.h"
#include "data/fs_cache.h"
#include "data/handler_manager.h"
#include "data/staging.h"
#include "fs/dir.h"
#include "fs/fuse_lowlevel_linux.h"
#include "fs/inode.h"
#include "fs/veskfs.h"
#include "storage/shared_rand.h"
#include "storage/vesk_al_wrapper.h"
#include "storage/zorb_al.h"

extern char** environ;

namespace veskfs {

namespace {

constexpr int kUnmountAttempts = 10;

// Where earlier versions staged copies: <local path>/staging/<bucket>[-<prefix>], with
// every character outside [A-Za-z0-9._-] of the name as "_". Two volumes of one bucket and
// prefix shared it; staging now lives in the volume's own directory.
std::string OldStagingDir(const FSConfig& c) {
  std::string name = c.Bucket;
  if (!c.prefix.empty()) name += "-" + c.prefix.substr(0, c.prefix.size() - 1);
  for (char& ch : name) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
    if (!plain) ch = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_";
  std::string root = c.local_path.empty() ? "/" : c.local_path;
  if (root.back() != '/') root += '/';
  return root + "staging/" + name;
}

// The old directory held unnamed files only, so there is nothing to move: it goes when it
// is empty (and "staging" with it when no other volume's is left), and stays otherwise.
void RemoveOldStagingDir(const FSConfig& c) {
  const std::string old = OldStagingDir(c);
  if (::rmdir(old.c_str()) != 0) return;
  LOG_INFO("removed the old staging directory {}", old);
  ::rmdir(old.substr(0, old.rfind('/')).c_str());
}

std::string GoBool(bool b) { return b ? "true" : "false"; }

std::string GoMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// Go's names of the two stop signals.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Raises the kernel's read-ahead of the mounted volume. Its bdi is named after the device
// number of the mount; the stat below also waits until the kernel has the init reply, which
// would otherwise cap the value again.
void RaiseReadAhead(const std::string& mountpoint, uint64_t kb) {
  struct stat st;
  if (stat(mountpoint.c_str(), &st) != 0) {
    LOG_WARN("read_ahead_kb: stat {}: {}", mountpoint, std::strerror(errno));
    return;
  }
  const std::string path =
      fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(st.st_dev), minor(st.st_dev));
  std::ofstream out(path);
  out << kb;
  out.flush();
  if (!out) {
    LOG_WARN("read_ahead_kb: cannot write {} to {}", kb, path);
    return;
  }
  LOG_INFO("read_ahead_kb of {} set to {}", mountpoint, kb);
}

// Frees libfuse's argument list on every way out.
struct HostArgs {
  explicit HostArgs(const std::vector<std::string>& words) {
    for (const std::string& w : words) fuse_opt_add_arg(&args, w.c_str());
  }
  ~HostArgs() { fuse_opt_free_args(&args); }
  HostArgs(const HostArgs&) = delete;
  HostArgs& operator=(const HostArgs&) = delete;
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
};

// Takes entry_timeout= and attr_timeout= out of the arguments: words of the path API that
// the low-level session refuses.
bool DropReplyTimeouts(fuse_args& args) {
  static const fuse_opt kTimeouts[] = {FUSE_OPT_KEY("entry_timeout=", FUSE_OPT_KEY_DISCARD),
                                       FUSE_OPT_KEY("attr_timeout=", FUSE_OPT_KEY_DISCARD),
                                       FUSE_OPT_END};
  return fuse_opt_parse(&args, nullptr, kTimeouts, nullptr) == 0;
}

// Lets the profiling server read the volume's counters while the volume exists.
class PerfLease {
 public:
  PerfLease(PprofServer* server, const Perf& perf) : server_(server) {
    if (server_) server_->SetPerf(&perf);
  }
  ~PerfLease() {
    if (server_) server_->SetPerf(nullptr);
  }
  PerfLease(const PerfLease&) = delete;
  PerfLease& operator=(const PerfLease&) = delete;

 private:
  PprofServer* const server_;
};

}  // namespace

std::string MountOptionWord(const FSConfig& config) {
  std::string word = fmt::format("fsname=veskfs,subtype=veskfs,entry_timeout={},attr_timeout={}",
                                 config.dir_info_ttl, config.file_info_ttl);
  if (config.allow_other) word += ",allow_other";
  // The kernel then checks the shown modes itself for every caller.
  if (config.fuseOptions.count("default_permissions")) word += ",default_permissions";
  // A read-only volume: the kernel refuses every change before it reaches us.
  if (config.fuseOptions.count("ro")) word += ",ro";
  word += fmt::format(",max_read={},max_threads={}", kMaxRequestSize, kFuseMaxThreads);
  return word;
}

std::vector<std::string> MountArgs(const FSConfig& config, const std::string& word) {
  std::vector<std::string> args{"veskfs", "-o", word};
  if (config.debugFuse) args.push_back("-d");
  return args;
}

std::string FormatFSConfig(const FSConfig& c) {
  auto d = [](std::chrono::nanoseconds n) { return FormatDuration(Nanos(n.count())); };
  return fmt::format(
      "{{MountPoint:{} Bucket:{} Foreground:{} entry_ttl:{} attr_ttl:{} disable_async_read:{} "
      "writeback:{} max_background:{} congestion_threshold:{} async_dio:{} allow_other:{} "
      "dir_info_ttl:{} file_info_ttl:{} volume_info_ttl:{} case_insensitive:{} "
      "keep_pagecache:{} debugFuse:{} dcache_ttl:{} retry:{} parallel:{} etag:{} "
      "passwd_file:{} enable_md5:{} uid:{} gid:{} disable_check_vdir:{} Update:{} no_check:{} "
      "enable_local:{} local_path:{} max_put_size:{} prefix:{} readahead:{} log_level:{} "
      "fuseOptions:{} enable_get_file_list:{} enable_direct_read:{} perf_output_period:{} "
      "skip_ne_dir_lookup:{} storage_class:{} LogDir:{} LogMaxAge:{} LogRotationTime:{} "
      "enable_load_dentries:{} pprof_addr:{}}}",
      c.MountPoint, c.Bucket, GoBool(c.Foreground), d(c.entry_ttl), d(c.attr_ttl),
      GoBool(c.disable_async_read), GoBool(c.writeback), c.max_background, c.congestion_threshold,
      GoBool(c.async_dio), GoBool(c.allow_other), c.dir_info_ttl, c.file_info_ttl,
      c.volume_info_ttl, GoBool(c.case_insensitive), GoBool(c.keep_pagecache), GoBool(c.debugFuse),
      d(c.dcache_ttl), c.retry, c.parallel, c.etag, c.passwd_file, GoBool(c.enable_md5), c.uid,
      c.gid, GoBool(c.disable_check_vdir), GoBool(c.Update), GoBool(c.no_check),
      GoBool(c.enable_local), c.local_path, c.max_put_size, c.prefix, c.readahead, c.log_level,
      GoMap(c.fuseOptions), GoBool(c.enable_get_file_list), GoBool(c.enable_direct_read),
      d(c.perf_output_period), GoBool(c.skip_ne_dir_lookup), c.storage_class, c.LogDir,
      d(c.LogMaxAge), d(c.LogRotationTime), GoBool(c.enable_load_dentries), c.pprof_addr);
}

FSConfig ResolveOwner(FSConfig config) {
  if (config.uid == kUnsetId) config.uid = getuid();
  if (config.gid == kUnsetId) config.gid = getgid();
  return config;
}

// --- Volume.

Volume::Volume(FSConfig config, std::string version)
    : config_(std::move(config)), version_(std::move(version)) {}

Volume::~Volume() {
  if (loader_.joinable()) loader_.join();
  // Background tasks reach inodes and the tree; the inodes' buffers go back to the cacher.
  if (cacher_) cacher_->tasks().Wait();
  fs_.reset();
  hm_.reset();
  local_.reset();
  cacher_.reset();
  osal_.reset();
}

Error Volume::initAl() {
  const std::string& path = config_.passwd_file;
  Result<std::string> text = ReadConfigFile(path);
  if (!text.ok()) {
    LOG_ERROR("parse config read file error: {}, {}", text.err, path);
    return text.err;
  }
  Result<BucketConfig> decoded = DecodeBucketConfig(text.value);
  if (!decoded.ok()) {
    LOG_ERROR("parse config yaml error {}, {}", decoded.err, path);
    return decoded.err;
  }
  bucketConfig_ = std::move(decoded.value);
  LOG_INFO("startup params: {}", FormatFSConfig(config_));

  auto zorb = std::make_unique<ZorbAL>(config_.Bucket, perf_);
  zorb_ = zorb.get();
  osal_ = std::make_unique<VeskAlWarpper>(std::move(zorb), config_.prefix);
  StorageConfig sc;
  sc.access_key = bucketConfig_.Access_key;
  sc.secret_key = bucketConfig_.Secret_key;
  sc.endpoint = bucketConfig_.Endpoint;
  sc.hosts = bucketConfig_.Hosts;
  sc.ca_file = bucketConfig_.Ca_file;
  sc.path_style = bucketConfig_.Path_style;
  sc.prefix = config_.prefix;
  sc.retry = static_cast<int>(config_.retry);
  sc.stall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.stall_timeout);
  sc.storage_class = config_.storage_class;
  sc.enable_md5 = config_.enable_md5;
  sc.no_check = config_.no_check;
  sc.enable_get_file_list = config_.enable_get_file_list;
  sc.version = version_;
  return osal_->init(sc);
}

void Volume::stopStoreRequests() {
  if (zorb_ == nullptr || !zorb_->client()) return;
  LOG_INFO("the volume is busy: ending the store requests in progress so that it can unmount");
  zorb_->client()->CancelInFlight();
}

Error Volume::init() {
  RegisterPerfCounters(perf_);
  perf_.tick(Nanos(config_.perf_output_period.count()));
  if (Error err = initAl()) {
    LOG_DEBUG("init al error {}", err);
    return err;
  }
  CacherOptions co;
  co.writeback = config_.writeback;
  co.parallel = static_cast<int>(config_.parallel);
  co.direct_read = config_.enable_direct_read;
  co.etag = static_cast<int>(config_.etag);
  co.randIntn = SharedRandIntn;
  co.perf = &perf_;
  co.release_memory = ReleaseFreeMemory;  // buffers trimmed after a burst leave the process
  cacher_ = std::make_unique<Cacher>(osal_.get(), co);
  // The volume's local data is its own: its directory is named by the endpoint, bucket and
  // prefix.
  const LocalVolume vol{bucketConfig_.Endpoint, config_.Bucket, config_.prefix};
  RemoveOldStagingDir(config_);
  if (config_.enable_local) {
    // Small files staged on local disk, uploaded in the background with retries; the queue
    // drains at the upload pool's width.
    local_ = std::make_unique<FsCache>(cacher_.get(), config_.local_path, vol,
                                       static_cast<int>(config_.parallel));
    if (Error err = local_->init()) {
      LOG_ERROR("local cache {}: {}", config_.local_path, err);
      return err;
    }
  }
  // Files changed in place are staged in the volume's directory, also without the cache.
  staging_ = std::make_unique<StagingArea>(VolumeDir(config_.local_path, vol) + "staging",
                                           config_.staging_limit);
  if (Error err = staging_->init()) return err;
  fs_ = std::make_unique<Veskfs>(*osal_, *cacher_, config_, perf_, Veskfs::Clock{}, local_.get(),
                                 staging_.get());

  if (config_.enable_load_dentries) {
    std::shared_ptr<Inode> root = fs_->getRoot();
    std::shared_ptr<Dir> dir = root->openDir();
    root->mode.fetch_or(kModeDirFlag);
    LOG_INFO("auto load dentries");
    loader_ = std::thread([dir] {
      if (Error err = dir->readdir(0, [](const Dentry&) { return false; })) {
        LOG_ERROR("auto load dentries {}", err);
      }
      LOG_INFO("auto load dentries done");
    });
  }
  if (!config_.enable_local) {
    // The sequential writers of write handles, used when write-back is off.
    hm_ = std::make_unique<HandlerManager>(
        *cacher_, etagChecks(static_cast<int>(config_.etag), SharedRandIntn));
    fs_->setHandlerManager(hm_.get());
  }
  return {};
}

// --- Stop handling.

void BlockStopSignals() {
  // A parent may have left them ignored (a background job of a script): an ignored signal
  // is dropped before the stop handler could read it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool UnmountVolume(const std::string& mountpoint) {
  if (geteuid() == 0) {
    if (umount2(mountpoint.c_str(), 0) == 0) return true;
    LOG_WARN("umount {}: {}", mountpoint, std::strerror(errno));
    return false;
  }
  // Without the right to unmount, the set-uid helper does it; without -z it refuses a busy
  // volume as umount does.
  const char* argv[] = {"fusermount3", "-u", "-q", mountpoint.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    LOG_WARN("umount {}: cannot run fusermount3", mountpoint);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

StopHandler::StopHandler(std::function<bool()> unmount, std::chrono::milliseconds pause)
    : unmount_(std::move(unmount)), pause_(pause) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  VESKFS_ASSERT(signalFd_ >= 0 && wakeFd_ >= 0, "stop handler: {}", std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

StopHandler::~StopHandler() {
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) LOG_WARN("stop handler wake: {}", std::strerror(errno));
  thread_.join();
  close(signalFd_);
  close(wakeFd_);
}

void StopHandler::run() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("stop handler poll: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) break;
  }
  signalfd_siginfo info;
  if (read(signalFd_, &info, sizeof info) != sizeof info) return;
  const std::string sig = SignalName(static_cast<int>(info.ssi_signo));
  LOG_INFO("try to umount");
  for (int attempt = 1; attempt <= kUnmountAttempts; ++attempt) {
    if (unmount_()) {
      LOG_INFO("umount succ {}", sig);
      return;
    }
    if (attempt == kUnmountAttempts) break;
    // The pause ends early only when the handler goes away.
    pollfd wake{wakeFd_, POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(pause_.count())) > 0) return;
  }
  LOG_ERROR("umount error, {}", sig);
}

std::unique_ptr<StopHandler> RegisterSignalHandler(std::function<bool()> unmount,
                                                   std::chrono::milliseconds pause) {
  return std::make_unique<StopHandler>(std::move(unmount), pause);
}

// --- Mount.

Error Mount(const FSConfig& settings, const std::string& bucket, const std::string& version,
            PprofServer* pprof, const MountHooks& hooks) {
  auto stopping = [&hooks] {
    if (hooks.stopping) hooks.stopping();
  };
  FSConfig config = ResolveOwner(settings);
  config.Bucket = bucket;
  // The kernel's time-outs travel with each reply: those of the operation records.
  config.entry_ttl = std::chrono::seconds(config.dir_info_ttl);
  config.attr_ttl = std::chrono::seconds(config.file_info_ttl);
  if (Error err = CheckMountPoint(config.MountPoint, config.fuseOptions.contains("nonempty"))) {
    LOG_ERROR("{}", err);
    return err;
  }
  Volume volume(config, version);
  if (Error err = volume.init()) {
    LOG_ERROR("{}", err);
    return err;
  }
  PerfLease lease(pprof, volume.perf());
  VeskfsLinux adapter(volume.fs());

  const std::string& mountpoint = config.MountPoint;
  const std::string word = MountOptionWord(config);
  HostArgs host(MountArgs(config, word));
  // Takes the loop's settings (max_threads) out of the word; the rest goes to the session.
  fuse_cmdline_opts opts{};
  if (fuse_parse_cmdline(&host.args, &opts) != 0) {
    return Error::New(fmt::format("bad mount options {}", word));
  }
  LOG_INFO("mount point: {}, options: {}", mountpoint, word);
  if (!DropReplyTimeouts(host.args)) return Error::New(fmt::format("bad mount options {}", word));
  fuse_session* se =
      fuse_session_new(&host.args, &VeskfsLinux::Operations(), sizeof(fuse_lowlevel_ops), &adapter);
  if (se == nullptr) {
    LOG_INFO("mount point, bool:false");
    LOG_ERROR("fuse: cannot set up the mount with options {}", word);
    return Error::New(fmt::format("fuse: cannot set up the mount with options {}", word));
  }
  adapter.setSession(se);
  // A volume kept busy by a call that waits on the store (stalled, or retrying) gets the
  // requests in progress ended after each refused attempt, so that such calls return; one
  // kept busy otherwise (a working directory) goes on serving until it is left.
  std::unique_ptr<StopHandler> stop = RegisterSignalHandler([mountpoint, stopping, &volume] {
    stopping();
    if (UnmountVolume(mountpoint)) return true;
    volume.stopStoreRequests();
    return false;
  });
  if (fuse_session_mount(se, mountpoint.c_str()) != 0) {
    LOG_INFO("mount point, bool:false");
    LOG_ERROR("fuse: cannot mount at {}", mountpoint);
    fuse_session_destroy(se);
    return Error::New(fmt::format("fuse: cannot mount at {}", mountpoint));
  }
  std::thread readahead(RaiseReadAhead, mountpoint, kVolumeReadAheadKb);
  if (hooks.mounted) hooks.mounted();

  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, opts.max_threads);
  fuse_loop_cfg_set_clone_fd(loop, 0);
  const int res = fuse_session_loop_mt(se, loop);
  stopping();  // also when the volume was unmounted from outside
  fuse_loop_cfg_destroy(loop);
  readahead.join();
  // Reads still waiting for a download are answered by it, through the session.
  adapter.waitReads();
  LOG_INFO("mount point, bool:{}", res == 0);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  free(opts.mountpoint);
  return {};
}

}  // namespace veskfs
