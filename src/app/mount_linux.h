// Mounting a bucket on Linux: the start-up of the file system object and everything below it
// (Volume), the libfuse mount with its option word and worker threads (Mount), and the stop
// handler that unmounts the volume on SIGINT or SIGTERM (RegisterSignalHandler).
//
// Mount runs on the start-up thread and blocks while the volume is mounted. SIGINT and
// SIGTERM must be blocked in every thread (BlockStopSignals, before any thread starts) so
// that only the stop handler sees them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/error.h"
#include "common/perf_counter.h"

namespace veskfs {

class Cacher;
class FsCache;
class HandlerManager;
class StagingArea;
class PprofServer;
class VeskAlWarpper;
class ZorbAL;
class Veskfs;

// Worker threads of libfuse's loop: enough for parallel readers that wait for downloads and
// writers that wait for upload slots, far fewer than the kernel could queue.
inline constexpr int kFuseMaxThreads = 32;
// The kernel's read-ahead of the volume, whatever the readahead setting: with less, buffered
// reads reach the volume as 128 KiB requests instead of 1 MiB ones; with much more (the
// setting's 32 MiB, say) the kernel's own read-ahead runs far ahead of the reader and
// sequential reads fall to a third. The readahead setting fetches ahead from the store.
inline constexpr uint64_t kVolumeReadAheadKb = 1024;

// The option word handed to libfuse: "fsname=veskfs,subtype=veskfs,entry_timeout=<dir info
// seconds>,attr_timeout=<file info seconds>", then ",allow_other" when set, then the request
// sizes and the worker threads. The -o words of the command line never reach the host. The
// two time-outs are the records' (entry_ttl, attr_ttl), sent with each reply; the session
// is handed the word without them.
std::string MountOptionWord(const FSConfig& config);
// The host's argument list: the program name, "-o", the word, and "-d" with debugFuse.
std::vector<std::string> MountArgs(const FSConfig& config, const std::string& word);
// The record as the start-up line shows it: every field by name, Go's %+v layout.
std::string FormatFSConfig(const FSConfig& config);

// The file system object with everything it runs on: counters, the storage layer, the
// buffer cache. Made and initialised on the start-up thread; afterwards fs() is used by the
// FUSE threads. The destructor waits for the background tasks before it takes the parts
// down.
class Volume {
 public:
  // `config` is the record with its owner ids resolved; `version` goes into the user agent.
  Volume(FSConfig config, std::string version);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // The start-up sequence: counters and their dump, the storage layer (initAl), the buffer
  // cache, the local disk cache (enable_local), the inode tables with the root, the
  // optional root listing in the background, and without enable_local the handler manager
  // of the sequential writers.
  Error init();

  const FSConfig& config() const { return config_; }
  Perf& perf() { return perf_; }
  Veskfs& fs() { return *fs_; }
  // Ends the store requests in progress (later ones go out as usual): an unmount that a
  // stalled store keeps busy can then go through. For the stop handler; any thread.
  void stopStoreRequests();

 private:
  // Reads the settings file again for the credentials, logs the settings, makes the storage
  // layer and checks access to the bucket unless no_check is set.
  Error initAl();

  const FSConfig config_;
  const std::string version_;
  Perf perf_;
  BucketConfig bucketConfig_;
  std::unique_ptr<VeskAlWarpper> osal_;
  ZorbAL* zorb_ = nullptr;  // the backend inside osal_
  std::unique_ptr<Cacher> cacher_;
  std::unique_ptr<FsCache> local_;  // with enable_local
  std::unique_ptr<StagingArea> staging_;
  std::unique_ptr<Veskfs> fs_;
  std::unique_ptr<HandlerManager> hm_;  // without enable_local
  std::thread loader_;                  // the root listing of enable_load_dentries
};

// The owner ids of the record: -1 (4294967295) becomes the process's real uid or gid.
FSConfig ResolveOwner(FSConfig config);

// What a service needs to hear of the mount: `mounted` once the volume is usable, `stopping`
// as its unmount begins (a stop signal, or an unmount from outside). Either may be empty.
struct MountHooks {
  std::function<void()> mounted;
  std::function<void()> stopping;
};

// Mounts `bucket` at config.MountPoint and blocks until the volume is unmounted. An error
// when the file system could not be set up or the host could not mount (logged). The
// profiling server, when given, serves the volume's counters while it is mounted.
Error Mount(const FSConfig& config, const std::string& bucket, const std::string& version,
            PprofServer* pprof, const MountHooks& hooks = {});

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later,
// and gives back their default disposition should a parent have left them ignored.
void BlockStopSignals();

// A real unmount of the mount point: fails (false) while the volume is busy.
bool UnmountVolume(const std::string& mountpoint);

// The stop handler: a thread that waits for the first SIGINT or SIGTERM, logs "try to
// umount" and calls `unmount` up to ten times, `pause` apart, until it returns true. Later
// signals stay blocked and do nothing. Destruction ends the wait and joins the thread.
class StopHandler {
 public:
  StopHandler(std::function<bool()> unmount, std::chrono::milliseconds pause);
  ~StopHandler();
  StopHandler(const StopHandler&) = delete;
  StopHandler& operator=(const StopHandler&) = delete;

 private:
  void run();

  const std::function<bool()> unmount_;
  const std::chrono::milliseconds pause_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // eventfd: the destructor's wake-up
  std::thread thread_;
};

std::unique_ptr<StopHandler> RegisterSignalHandler(
    std::function<bool()> unmount, std::chrono::milliseconds pause = std::chrono::seconds(1));

}  // namespace veskfs
