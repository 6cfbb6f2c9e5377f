// The program's command line: its flags, their help sections, the help and version texts.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"

namespace veskfs {

// Help section words by a flag's full name as declared ("help, h", "retry", "o").
using FlagSections = std::map<std::string, std::string, std::less<>>;

// The application description.
struct App {
  std::string name;
  std::string usage;             // the usage line
  std::string version;           // the version text
  std::vector<cli::Flag> flags;  // the general flags, the platform flags, then --version
};

// Every flag's help section: "winfsp" (shown as FUSE), "os" or "misc". Filled once.
const FlagSections& allFlags();

// The application description with the given version text. Thread-compatible.
App NewApp(std::string version);

// Build-time strings of the version text.
struct BuildInfo {
  std::string_view version;            // VESKFS_VERSION
  std::string_view commit;             // COMMIT_ID
  std::string_view build_time;         // BUILD_TIME
  std::string_view toolchain_name;     // "GCC", "Clang"
  std::string_view toolchain_version;  // release, then the build host's system/processor
};

// Four lines, each indented by two blanks and ending in a line break.
std::string VersionText(const BuildInfo& info);

// The flags of one help section, in list order; flags without a section are in none.
std::vector<cli::Flag> cate(const std::vector<cli::Flag>& flags, std::string_view section);

// The aligned help text.
std::string HelpText(const App& app);

// The version printer: the version text, nothing added.
void VersionPointer(const App& app, std::ostream& out);

}  // namespace veskfs
