// `uninstall`: with permission, everything the program put on this machine
// goes, and the system's DNS settings come back.
#include "agent/agent.h"
#include "browsers/browsers.h"
#include "cli/commands.h"
#include "cli/permission.h"
#include "core/build.h"
#include "core/flags.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;

// Caps the wait for the account, so that a slow or unreachable server doesn't hold up the removal
// for long.
constexpr std::chrono::seconds kReportLimit{5};

// Tells the account about the removal as a best effort: a failure prints a note and the uninstall
// goes on. Without a token there is no account to tell.
void reportRemoval(const Env& env, const config::Config& cfg) {
  if (cfg.token.empty()) return;
  account::Client c;
  c.api = cfg.api;
  c.token = cfg.token;
  c.version = std::string(Version);
  c.clock = &env.clock;
  c.transport = env.transport;
  auto st = c.ReportRemoval("Vigrel is being uninstalled from " + hostname(env) + ".", kReportLimit);
  if (!st) {
    std::fprintf(env.out, "Note: couldn't tell your Lumivale account about the removal: %s\n",
                 st.error().message().c_str());
  }
}

}  // namespace

// Nothing on the machine is changed until the admin check, the configuration load and checkRemoval
// have all passed. From then on a failed step gives at most a warning and the rest still runs, so
// the command ends in success even if something stayed behind.
Status cmdUninstall(const Args& args, const Env& env) {
  FlagSet fs("uninstall");
  std::string pin, code;
  fs.String("pin", &pin, "", "removal PIN, if one was set (devices not connected to an account)");
  fs.String("code", &code, "", "uninstall code from your Lumivale account (Protection \u2192 device \u2192 Uninstall code)");
  if (int c = fs.ParseOrExit(args); c >= 0) return Fail(ExitWith(c));
  if (auto st = needAdmin(env); !st) return st;
  const fs::path dir = env.config_dir;
  auto cfg = config::Load(dir);
  if (!cfg) return Fail(cfg.error());
  if (auto rel = checkRemoval(env, dir, *cfg, code, pin); !rel) return Fail(rel.error());

  reportRemoval(env, *cfg);
  // Goodbye is given the configuration directory, so it has to run before that directory is
  // deleted below.
  agent::Goodbye(dir, Version, env.transport);

  // The watchdog is removed before the main service, so it is not there to react when the main one
  // disappears. Errors from these three calls are dropped, and the cleanup goes on.
  platform::Platform& p = env.plat();
  (void)p.services.Unharden();
  (void)p.services.Remove(platform::WatchdogService);
  (void)p.services.Remove(platform::MainService);
  if (auto st = p.firewall.Remove(); !st) {
    std::fprintf(env.err, "Warning: could not remove Vigrel's firewall rules: %s\n", st.error().message().c_str());
  }
  if (auto st = browsers::RemovePolicies(p.policies, dir); !st) {
    std::fprintf(env.err, "Warning: could not restore the browsers' settings: %s\n", st.error().message().c_str());
  }
  p.tray.RemoveTray();
  bool dns_restored = true;
  // previous_dns comes from the configuration already in memory. RemovePolicies above, however,
  // takes the directory itself and must come before its deletion.
  if (auto st = p.dns.RestoreDNS(cfg->previous_dns); !st) {
    dns_restored = false;
    std::fprintf(env.err, "Warning: could not restore DNS settings: %s\n", st.error().message().c_str());
    std::fprintf(env.err, "If websites don't load, set this device's DNS back to automatic in its network settings.\n");
  }
  std::error_code ec;
  // The error_code form reports failure through ec instead of throwing, and ec is not examined.
  fs::remove_all(dir, ec);

  const fs::path installed = env.installPath();
  // The running program's own file cannot be examined: leave the folder.
  if (auto self = p.machine.ExecutablePath()) {
    // When this program runs from the installed file, its folder is left to be removed after exit.
    // When started from another copy, the folder can go at once. Both branches remove the whole
    // parent folder, not just the file.
    if (p.machine.SameFile(*self, installed)) {
      (void)p.machine.RemoveAfterExit(installed.parent_path());
    } else {
      fs::remove_all(installed.parent_path(), ec);
    }
  }
  std::fprintf(env.out, dns_restored ? "Lumivale Vigrel has been removed and your DNS settings restored.\n"
                                     : "Lumivale Vigrel has been removed.\n");
  return Ok();
}

}  // namespace vigrel::cli
