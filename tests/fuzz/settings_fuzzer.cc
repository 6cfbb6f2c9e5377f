// The settings record built from a command line and a settings file together: the flag
// parser, the YAML decoder and the merge rules.
//
// Input: the settings file, then after a NUL byte the command-line words separated by NUL
// bytes ("--passwd <file>" comes first, so a later --passwd may point elsewhere).
// Properties: nothing throws or crashes; a record that is built keeps the promises its
// readers rely on (retry and parallel at least 1, etag a percentage, the counter dump at
// least 5 s, a prefix that ends in "/", a known storage class).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "app/flags.h"
#include "app/settings.h"
#include "fuzz_util.h"

namespace {

std::string g_path;
int g_fd = -1;
std::vector<veskfs::cli::Flag> g_flags;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfs::fuzz::QuietLogs();
  char path[] = "/tmp/veskfs-settings-fuzz-XXXXXX";
  g_fd = mkstemp(path);
  if (g_fd < 0) std::abort();
  g_path = path;
  std::atexit([] { unlink(g_path.c_str()); });
  g_flags = veskfs::NewApp("fuzz").flags;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  std::string_view in = fuzz::AsText(data, size);
  size_t nul = in.find('\0');
  std::string_view file = in.substr(0, nul);
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, file.data(), file.size(), 0) < 0) std::abort();

  std::vector<std::string> words{"--passwd", g_path};
  if (nul != std::string_view::npos) {
    std::string_view rest = in.substr(nul + 1);
    for (;;) {
      size_t next = rest.find('\0');
      words.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  Result<cli::Context> c = cli::Parse(g_flags, words);
  if (!c.ok()) return 0;
  std::ostringstream console;
  Result<std::shared_ptr<FSConfig>> r = PopulateConfig(c.value, console);
  if (!r.ok()) return 0;
  const FSConfig& cfg = *r.value;
  FUZZ_CHECK(cfg.retry >= 1, "retry {}", cfg.retry);
  FUZZ_CHECK(cfg.parallel >= 1, "parallel {}", cfg.parallel);
  FUZZ_CHECK(cfg.etag >= 0 && cfg.etag <= 100, "etag {}", cfg.etag);
  FUZZ_CHECK(cfg.perf_output_period >= std::chrono::seconds(5), "perf_dump {}",
             cfg.perf_output_period.count());
  FUZZ_CHECK(cfg.prefix.empty() || cfg.prefix.back() == '/', "prefix {:?}", cfg.prefix);
  FUZZ_CHECK(cfg.storage_class == "STANDARD" || cfg.storage_class == "IA", "class {:?}",
             cfg.storage_class);
  return 0;
}
