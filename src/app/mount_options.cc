#include "app/mount_options.h"

#include <algorithm>
#include <set>

namespace veskfs {

namespace {

// Words of mount(8) and fstab that mean nothing to the volume (_netdev and the x- and
// comment= words are for the system's own tools).
const std::set<std::string, std::less<>> kGenericWords = {
    "rw",       "defaults",   "auto",     "noauto",     "user",    "nouser",   "users",
    "owner",    "nofail",     "_netdev",  "dev",        "nodev",   "suid",     "nosuid",
    "exec",     "noexec",     "async",    "atime",      "noatime", "relatime", "strictatime",
    "diratime", "nodiratime", "lazytime", "nolazytime", "silent",  "loud",
};
// FUSE words the mount itself takes (they stay -o words).
const std::set<std::string, std::less<>> kFuseWords = {"allow_other", "default_permissions",
                                                       "nonempty", "ro"};
// Flags that have no place in a mount's options.
const std::set<std::string, std::less<>> kNotMountFlags = {"help",   "h", "version", "v",
                                                           "update", "o", "f"};

const cli::Flag* FindFlag(const std::vector<cli::Flag>& flags, std::string_view name) {
  if (kNotMountFlags.contains(name)) return nullptr;
  for (const cli::Flag& f : flags) {
    for (const std::string& n : f.Names()) {
      if (n == name) return &f;
    }
  }
  return nullptr;
}

// One -o word: a flag of ours, a FUSE word kept for -o, or nothing.
Error Translate(const std::vector<cli::Flag>& flags, std::string_view word,
                std::vector<std::string>& out, std::vector<std::string>& fuse) {
  if (word.empty() || kGenericWords.contains(word) || word.starts_with("x-") ||
      word.starts_with("comment=")) {
    return {};
  }
  if (kFuseWords.contains(word)) {
    fuse.emplace_back(word);
    return {};
  }
  const size_t eq = word.find('=');
  const std::string_view name = word.substr(0, eq);
  const cli::Flag* flag = FindFlag(flags, name);
  if (flag == nullptr) return Error::Format("unknown mount option {}", word);
  const bool isSwitch = std::holds_alternative<bool>(flag->value);
  if (eq == std::string_view::npos && !isSwitch) {
    return Error::Format("mount option {} needs a value ({}=...)", word, word);
  }
  out.push_back("--" + std::string(word));
  return {};
}

// The words from the first positional argument on, split into the two arguments and the
// flags that follow them (mount(8) puts its options last).
Error SplitTail(const std::vector<cli::Flag>& flags, std::vector<std::string> tail,
                std::vector<std::string>& args, std::vector<std::string>& later, bool helper,
                bool& fake) {
  for (size_t i = 0; i < tail.size(); ++i) {
    const std::string& w = tail[i];
    if (w == "--") {
      args.insert(args.end(), tail.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail.end());
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      args.push_back(w);
      continue;
    }
    if (helper) {
      // mount(8)'s own switches for helpers: sloppy, no mtab, verbose, fake, the type.
      if (w == "-s" || w == "-n" || w == "-v") continue;
      if (w == "-f") {
        fake = true;
        continue;
      }
      if (w == "-t") {
        ++i;
        continue;
      }
      if (w != "-o") return Error::Format("unknown mount helper switch {}", w);
    }
    later.push_back(w);
    // A flag that takes a value takes the next word too, as the parser would.
    std::string_view name = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
    if (name.find('=') != std::string_view::npos) continue;
    const cli::Flag* f = nullptr;
    for (const cli::Flag& flag : flags) {
      const auto names = flag.Names();
      if (std::find(names.begin(), names.end(), name) != names.end()) f = &flag;
    }
    if (f && !std::holds_alternative<bool>(f->value) && i + 1 < tail.size()) {
      later.push_back(tail[++i]);
    }
  }
  return {};
}

}  // namespace

Result<MountCommandLine> RewriteMountCommandLine(const std::vector<cli::Flag>& flags,
                                                 const std::vector<std::string>& words,
                                                 bool helper) {
  MountCommandLine out;
  // The leading flags as they stand; the parser tells where the arguments begin.
  Result<cli::Context> first = cli::Parse(flags, words);
  if (!first.ok()) return {{}, first.err};
  const std::vector<std::string>& tail = first.value.Args();
  std::vector<std::string> lead(words.begin(),
                                words.end() - static_cast<std::ptrdiff_t>(tail.size()));
  if (!lead.empty() && lead.back() == "--") lead.pop_back();

  std::vector<std::string> args, later;
  if (Error e = SplitTail(flags, tail, args, later, helper, out.fake)) return {{}, e};
  std::vector<std::string> all = lead;
  all.insert(all.end(), later.begin(), later.end());

  // Every -o word, from wherever it came, becomes a flag or stays a FUSE word.
  Result<cli::Context> parsed = cli::Parse(flags, all);
  if (!parsed.ok()) return {{}, parsed.err};
  std::vector<std::string> fromWords, fuse;
  for (const std::string& option : parsed.value.StringSlice("o")) {
    std::string_view rest = option;
    for (;;) {
      const size_t comma = rest.find(',');
      if (Error e = Translate(flags, rest.substr(0, comma), fromWords, fuse)) return {{}, e};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The flags without their -o words, then the words' flags (the options of the mount),
  // then the FUSE words.
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& w = all[i];
    if (w == "-o" || w == "--o") {
      ++i;
      continue;
    }
    if (w.starts_with("-o=") || w.starts_with("--o=")) continue;
    out.words.push_back(w);
  }
  out.words.insert(out.words.end(), fromWords.begin(), fromWords.end());
  for (const std::string& f : fuse) {
    out.words.push_back("-o");
    out.words.push_back(f);
  }
  out.words.push_back("--");
  out.words.insert(out.words.end(), args.begin(), args.end());
  return {std::move(out), {}};
}

}  // namespace veskfs
