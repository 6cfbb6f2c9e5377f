// The pages of the profiling endpoint that are rendered at once from the live process (all
// but the CPU profile, which takes time and lives in the server). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs {

class Perf;

// "threads: <n>", then "<tid>\t<name>\t<state>" per thread of this process, by tid.
std::string RenderThreads();

// The process's arguments, one per line.
std::string RenderCmdline();

// The pprof symbol protocol: "num_symbols: 1", then "0x<addr> <name>" for every address in
// query ("0x..+0x..") that falls inside a known symbol. Addresses are looked up, never read,
// so any value is safe.
std::string RenderSymbols(std::string_view query);

// The named counters as "<name>: count=<n> avg=<d> max=<d>", like the periodic dump but
// without emptying them. perf may be null (no lines).
std::string RenderPerf(const Perf* perf);

// The named counters in Prometheus text format. perf may be null (no samples).
std::string RenderMetrics(const Perf* perf);

// The heap sample in gperftools' text format; an error when tcmalloc is not the allocator.
Result<std::string> HeapSample();
// Hands the allocator's free pages back to the system (tcmalloc's, or glibc's heap top).
void ReleaseFreeMemory();

}  // namespace veskfs
