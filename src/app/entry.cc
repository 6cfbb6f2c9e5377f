#include "app/entry.h"

#include "app/flags.h"
#include "app/mount_options.h"
#include "app/settings.h"
#include "common/logger.h"

namespace veskfs {

namespace {
constexpr std::string_view kSeeLog = "See log for defail reason\n";

// A reason that ends the program, as one line on standard error, where a user, mount(8) or
// a service manager looks first.
void Reason(std::ostream& err, std::string_view what, const Error& e) {
  std::string text = e.message();
  for (size_t at; (at = text.find('\n')) != std::string::npos;) {
    const size_t next = text.find_first_not_of(' ', at + 1);
    text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
  }
  err << "veskfs: " << what << ": " << text << "\n";
}

// The mount action once the command line is understood.
int Start(const App& app, const cli::Context& c, bool fake, const Actions& actions,
          std::ostream& out, std::ostream& err);

}  // namespace

int RunMain(const std::vector<std::string>& argv, const std::string& version,
            const Actions& actions, std::ostream& out, std::ostream& err) {
  App app = NewApp(version);
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  auto parsed = cli::Parse(app.flags, words);
  if (!parsed.ok()) {
    err << "Incorrect Usage. " << parsed.err.message() << "\n\n" << HelpText(app);
    out << kSeeLog;
    return 1;
  }
  const cli::Context& c = parsed.value;
  if (c.Bool("help")) {
    err << HelpText(app);
    return 0;
  }
  if (c.Bool("version")) {
    VersionPointer(app, out);
    return 0;
  }
  const auto& args = c.Args();
  if (!args.empty() && (args[0] == "help" || args[0] == "h")) {  // the help command
    err << HelpText(app);
    return 0;
  }

  if (c.Bool("update")) {
    if (Error e = actions.update(c)) {
      out << kSeeLog;
      return 1;
    }
    return 0;
  }
  // mount(8)'s form: options after the arguments, -o words that name our flags.
  const std::string program = argv.empty() ? "" : argv[0];
  const bool helper = program.substr(program.rfind('/') + 1) == kMountHelperName;
  Result<MountCommandLine> line = RewriteMountCommandLine(app.flags, words, helper);
  if (!line.ok()) {
    Reason(err, "options", line.err);
    return 1;
  }
  auto reparsed = cli::Parse(app.flags, line.value.words);
  if (!reparsed.ok()) {
    err << "Incorrect Usage. " << reparsed.err.message() << "\n\n" << HelpText(app);
    out << kSeeLog;
    return 1;
  }
  return Start(app, reparsed.value, line.value.fake, actions, out, err);
}

namespace {

int Start(const App& app, const cli::Context& c, bool fake, const Actions& actions,
          std::ostream& out, std::ostream& err) {
  const auto& args = c.Args();
  if (args.size() < 2) {
    err << fmt::format("Error: {} need two arg.\n", app.name) << HelpText(app);
    return 1;
  }
  auto config = PopulateConfig(c, out);
  if (!config.ok()) {
    out << fmt::format("Parse config error: {}\n", config.err) << kSeeLog;
    Reason(err, "settings", config.err);
    return 1;
  }
  if (fake) return 0;  // mount -f: everything checked, nothing mounted
  out.flush();         // the loggers write to the same standard output, unbuffered
  InitLogger();
  if (Error e = actions.mount(args[0], args[1], *config.value)) {
    // The reason also goes where a user or a service manager looks first.
    Reason(err, "mount failed", e);
    out << kSeeLog;
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace veskfs
