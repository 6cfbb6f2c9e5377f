// A small command-line parser with the conventions of the program's users: every flag takes
// one or two dashes, a value follows as the next word or after "=", "--" ends the flags, and
// parsing stops at the first word that is not a flag. Each flag renders its own help line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace veskfs::cli {

// The value of a flag, by kind: switch, text, integer, decimal number, duration, and a
// repeatable text list.
using Value = std::variant<bool, std::string, int64_t, double, Nanos, std::vector<std::string>>;

struct Flag {
  std::string name;  // as declared: "retry", or several names as in "help, h"
  std::string usage;
  Value value;  // the default

  std::vector<std::string> Names() const;  // "help, h" gives {"help", "h"}
};

Flag BoolFlag(std::string name, std::string usage);
Flag StringFlag(std::string name, std::string value, std::string usage);
Flag IntFlag(std::string name, int64_t value, std::string usage);
Flag FloatFlag(std::string name, double value, std::string usage);
Flag DurationFlag(std::string name, Nanos value, std::string usage);
Flag StringSliceFlag(std::string name, std::string usage);

// The help line of a flag: its names with their dashes (and the word "value" after each name
// of a valued flag), a tab, the usage text and, for a non-empty default, " (default: ...)".
std::string FlagString(const Flag& flag);

// Go's %q: a double-quoted text with backslash escapes.
std::string Quote(std::string_view s);

// The parsed command line. Lookups take any of a flag's names; asking for an undeclared
// name or the wrong kind is a programming error and stops the program.
class Context {
 public:
  bool Bool(std::string_view name) const;
  const std::string& String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  double Float64(std::string_view name) const;
  Nanos Duration(std::string_view name) const;
  const std::vector<std::string>& StringSlice(std::string_view name) const;
  // True when the command line gave the flag.
  bool IsSet(std::string_view name) const;
  // The positional arguments: every word from the first one that is not a flag.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  friend Result<Context> Parse(const std::vector<Flag>& flags,
                               const std::vector<std::string>& words);
  const Value& Get(std::string_view name) const;

  std::vector<Value> values_;
  std::vector<bool> set_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<std::string> args_;
};

// Parses `words` (the arguments after the program name). Errors carry the complaint, e.g.
// "flag provided but not defined: -x" or `invalid value "abc" for flag -retry: parse error`.
Result<Context> Parse(const std::vector<Flag>& flags, const std::vector<std::string>& words);

}  // namespace veskfs::cli
