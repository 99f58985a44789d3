/*
 * Turns the process's arguments into one command run and an exit status. Main loads the rule list,
 * builds an Env from the native platform and passes both on to Dispatch, which answers help and
 * version itself and looks up other words in a table of handlers. A handler reports through its
 * Status: success gives 0, an error carrying ExitStatus gives that code silently, and other errors
 * are printed and give 1. The usage text and the Env defaults for paths and waiting are here too.
 */
#include "cli/cli.h"

#include <functional>
#include <map>
#include <thread>

#include "cli/commands.h"
#include "core/build.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/paths.h"
#include "rules/rules.h"

namespace vigrel::cli {
namespace {

using Handler = std::function<Status(const Args&, const Env&)>;

// Every command word. An empty handler is a command this build does not
// have yet: it says so instead of printing the usage text.
const std::map<std::string, Handler>& commandTable() {
  // Built on the first call and shared afterwards, so it does not depend on the order in which
  // globals are initialised.
  static const std::map<std::string, Handler> table = {
      {"allow", cmdAllow},
      {"check", cmdCheck},
      {"connect", cmdConnect},
      {"history", cmdHistory},
      {"install", cmdInstall},
      {"local-only", cmdLocalOnly},
      {"rules", cmdRules},
      {"run", cmdRun},
      {"set", cmdSet},
      {"status", cmdStatus},
      {"uninstall", cmdUninstall},
      {"watchdog", cmdWatchdog},
  };
  return table;
}

constexpr std::size_t kDescColumn = 53;

// Lays out one usage line in one of three forms. With no description the synopsis stands alone; a
// wrapped entry puts the description on its own line, indented 53 spaces; otherwise both share a
// line. "  lumivale-vigrel status" is 24 characters, so 29 spaces of padding bring its description
// to the column. Pass wrapped for a synopsis that reaches past the column, as the first install
// entry does with 66.
std::string entry(const std::string& synopsis, const std::string& desc, bool wrapped) {
  std::string line = "  " + synopsis;
  if (desc.empty()) return line + "\n";
  if (wrapped) return line + "\n" + std::string(kDescColumn, ' ') + desc + "\n";
  return PadRight(line, kDescColumn) + desc + "\n";
}

}  // namespace

// False for an unknown word and also for a table entry with an empty handler. "help" and "version"
// are not in the table, so they give false as well.
bool HasCommand(const std::string& name) {
  auto it = commandTable().find(name);
  return it != commandTable().end() && it->second != nullptr;
}

void Env::pause(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}
std::filesystem::path Env::installPath() const { return install_path.empty() ? platform::InstallPath() : install_path; }
std::filesystem::path Env::watchdogPath() const {
  return watchdog_path.empty() ? platform::WatchdogPath() : watchdog_path;
}
std::filesystem::path Env::trayPath() const { return tray_path.empty() ? platform::TrayPath() : tray_path; }

// The code travels as a detail on an ordinary error, so a handler can return it through Status.
// Dispatch reads the detail and never prints this message.
Error ExitWith(int code) { return WithDetail(Error(fmt::format("exit status {}", code)), ExitStatus{code}); }

std::string UsageText() {
  const std::string site(SiteHost);
  std::string out;
  out += fmt::format("Lumivale Vigrel {} \u2014 crime and harm prevention for the device you already have.\n", Version);
  out += "\n";
  out += "Usage:\n";
  out += entry("lumivale-vigrel install [--code CODE] [--pin PIN] [--local-only]",
               "Install and start Vigrel (run as administrator)", true);
  out += entry("lumivale-vigrel install --router", "Protect a whole home network (Raspberry Pi, router)", false);
  out += entry("lumivale-vigrel connect CODE", "Link this device to your Lumivale account", false);
  out += entry("lumivale-vigrel status", "Show protection status and recent blocks", false);
  out += entry("lumivale-vigrel check HOST", "Show whether HOST would be blocked", false);
  out += entry("lumivale-vigrel history", "Everything blocked here, and what your account received", false);
  out += entry("lumivale-vigrel rules [--json]",
               "The rule list's version (check it at " + site + "/transparency)", false);
  out += entry("lumivale-vigrel local-only on|off [--pin PIN]", "Never contact Lumivale servers (administrator)", false);
  out += entry("lumivale-vigrel set adult|gambling|phishing|vpn on|off [--pin PIN]",
               "Change a setting on this device (local-only mode)", true);
  out += entry("lumivale-vigrel allow [--remove] HOST [--pin PIN]",
               "Always allow a site on this device (local-only mode)", false);
  out += entry("lumivale-vigrel uninstall --code CODE", "Remove Vigrel from a device connected to an account", false);
  out += entry("lumivale-vigrel uninstall [--pin PIN]", "Remove Vigrel from a device that isn't connected", false);
  out += entry("lumivale-vigrel version", "", false);
  out += "\n";
  out += "Get a connection code at " + site + "/os \u2192 Protection \u2192 Connect a device.\n";
  return out;
}

std::string VersionLine() { return fmt::format("Lumivale Vigrel {} {}\n", Version, PlatformLabel()); }

// Returns 2 for a missing, unknown or unavailable command, before any handler has run.
int Dispatch(const Args& argv, const Env& env) {
  if (argv.empty()) {
    std::fputs(UsageText().c_str(), env.out);
    return 2;
  }
  const std::string& cmd = argv[0];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::fputs(UsageText().c_str(), env.out);
    return 0;
  }
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    std::fputs(VersionLine().c_str(), env.out);
    return 0;
  }
  const auto& table = commandTable();
  auto it = table.find(cmd);
  if (it == table.end()) {
    std::fputs(UsageText().c_str(), env.out);
    return 2;
  }
  if (!it->second) {
    std::fprintf(env.err, "lumivale-vigrel: %s is not available in this build yet\n", cmd.c_str());
    return 2;
  }
  // Handlers get only what follows the command word.
  Args rest(argv.begin() + 1, argv.end());
  Status st = it->second(rest, env);
  // Buffered output goes out before the error line, which keeps the two in order when both streams
  // share a terminal.
  std::fflush(env.out);
  if (st) return 0;
  // This has to come before the message is printed: the code may be 0, as for a handler's help,
  // and such an error must not produce an "Error:" line.
  if (const auto* ex = As<ExitStatus>(st.error())) return ex->code;
  std::fprintf(env.err, "Error: %s\n", st.error().message().c_str());
  return 1;
}

int Main(int argc, char** argv) {
  // Every log line starts with the local date and time (core/log does it).
  // The rule list is part of the program: a list that does not load stops
  // it before any command runs.
  rules::MustLoad();
  Args args;
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Env env{.platform = platform::Native(), .config_dir = platform::ConfigDir(), .clock = SystemClock(), .transport = {}};
  return Dispatch(args, env);
}

}  // namespace vigrel::cli
