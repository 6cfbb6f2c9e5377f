#include "app/pprof/debug_pages.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/perf_counter.h"

#ifdef VESKFS_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace veskfs {
namespace {

// Whole contents of a small file; /proc files report size 0, so read until the end.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return out;
}

// The value of "Key:\t<value>" in a /proc status file.
std::string_view StatusField(std::string_view status, std::string_view key) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    pos = end + 1;
  }
  return {};
}

std::vector<long> ThreadIds() {
  std::vector<long> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* e = readdir(dir)) {
    long tid = 0;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, tid);
    if (ec == std::errc() && p == end && p != e->d_name) tids.push_back(tid);
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::optional<uintptr_t> ParseAddress(std::string_view word) {
  while (!word.empty() && (word.front() == ' ' || word.front() == '\n' || word.front() == '\r'))
    word.remove_prefix(1);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\n' || word.back() == '\r'))
    word.remove_suffix(1);
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
    word.remove_prefix(2);
  uintptr_t addr = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
  if (word.empty() || ec != std::errc() || p != word.data() + word.size()) return std::nullopt;
  return addr;
}

std::optional<std::string> SymbolName(uintptr_t addr) {
  Dl_info info{};
  if (addr == 0 || dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr)
    return std::nullopt;
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  if (demangled == nullptr) return std::string(info.dli_sname);
  std::string name(demangled);
  std::free(demangled);
  return name;
}

// Calls f(name, count, sum_ns, max_ns) for every named counter, in slot order.
template <typename F>
void ForEachCounter(const Perf* perf, F&& f) {
  if (perf == nullptr) return;
  for (int id = Perf::lower_bound + 1; id < Perf::upper_bound; ++id) {
    const PerfData& d = perf->data(id);
    if (d.name.empty()) continue;
    f(d.name, d.avgcount.load(std::memory_order_relaxed), d.u64.load(std::memory_order_relaxed),
      d.max.load(std::memory_order_relaxed));
  }
}

// Exact decimal seconds: floating point would print 0.0030000000000000001.
std::string Seconds(uint64_t nanos) {
  return fmt::format("{}.{:09}", nanos / 1000000000, nanos % 1000000000);
}

}  // namespace

std::string RenderThreads() {
  std::vector<long> tids = ThreadIds();
  std::string rows;
  size_t count = 0;
  for (long tid : tids) {
    // A thread that ended since the listing has no status any more; leave it out.
    std::optional<std::string> status =
        ReadSmallFile(fmt::format("/proc/self/task/{}/status", tid));
    if (!status) continue;
    ++count;
    rows += fmt::format("{}\t{}\t{}\n", tid, StatusField(*status, "Name"),
                        StatusField(*status, "State"));
  }
  return fmt::format("threads: {}\n", count) + rows;
}

std::string RenderCmdline() {
  std::string args = ReadSmallFile("/proc/self/cmdline").value_or("");
  std::replace(args.begin(), args.end(), '\0', '\n');
  if (!args.empty() && args.back() != '\n') args += '\n';
  return args;
}

std::string RenderSymbols(std::string_view query) {
  std::string out = "num_symbols: 1\n";
  while (!query.empty()) {
    size_t plus = query.find('+');
    std::string_view word = query.substr(0, plus);
    query = plus == std::string_view::npos ? std::string_view() : query.substr(plus + 1);
    std::optional<uintptr_t> addr = ParseAddress(word);
    if (!addr) continue;
    std::optional<std::string> name = SymbolName(*addr);
    if (name) out += fmt::format("{:#x} {}\n", *addr, *name);
  }
  return out;
}

std::string RenderPerf(const Perf* perf) {
  std::string out;
  ForEachCounter(perf, [&](const std::string& name, uint64_t count, uint64_t sum, uint64_t max) {
    uint64_t avg = count == 0 ? 0 : sum / count;
    out +=
        fmt::format("{}: count={} avg={} max={}\n", name, count,
                    Dur{Nanos(static_cast<int64_t>(avg))}, Dur{Nanos(static_cast<int64_t>(max))});
  });
  return out;
}

std::string RenderMetrics(const Perf* perf) {
  // The periodic dump empties the counters, so a scraper sees a counter reset then.
  std::string summary =
      "# HELP veskfs_op_latency_seconds Latency of costly operations since the last counter "
      "dump.\n"
      "# TYPE veskfs_op_latency_seconds summary\n";
  std::string max =
      "# HELP veskfs_op_latency_max_seconds Largest latency since the last counter dump.\n"
      "# TYPE veskfs_op_latency_max_seconds gauge\n";
  ForEachCounter(perf, [&](const std::string& name, uint64_t count, uint64_t sum, uint64_t mx) {
    summary += fmt::format("veskfs_op_latency_seconds_sum{{op=\"{}\"}} {}\n", name, Seconds(sum));
    summary += fmt::format("veskfs_op_latency_seconds_count{{op=\"{}\"}} {}\n", name, count);
    max += fmt::format("veskfs_op_latency_max_seconds{{op=\"{}\"}} {}\n", name, Seconds(mx));
  });
  return summary + max;
}

void ReleaseFreeMemory() {
#ifdef VESKFS_HAVE_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(0);
#endif
}

Result<std::string> HeapSample() {
#ifdef VESKFS_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return {std::move(sample), {}};
#else
  return {{}, Error::New("heap profiles need tcmalloc, which this build leaves out")};
#endif
}

}  // namespace veskfs
