// `run`: the agent, as a service or in a console.
#include <cstdio>

#include "agent/agent.h"
#include "agent/guardian_link.h"
#include "agent/service.h"
#include "cli/commands.h"
#include "core/build.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/socket_mark.h"
#include "core/strings.h"
#include "guards/guards.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "rules/rules.h"
#include "update/agent_updater.h"

namespace vigrel::cli {

namespace {

// Written in the same comma-separated form as -listen, so splitCommas serves both.
constexpr std::string_view kLoopbackListen = "127.0.0.1:53,[::1]:53";

// Each part is copied, so the result stays valid after the text behind s is gone. The parts are
// not trimmed here.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (auto part : Split(s, ",")) out.emplace_back(part);
  return out;
}

// "URL@ADDR[,ADDR...]" entries separated by ";".
Result<std::vector<dns::Upstream>> parseUpstreams(std::string_view text, bool no_pin) {
  // Stays empty when the text holds nothing but separators and spaces, which is not treated as an
  // error.
  std::vector<dns::Upstream> out;
  for (auto entry : Split(text, ";")) {
    entry = TrimSpace(entry);
    if (entry.empty()) continue;
    // The last '@' divides the entry, so a URL that has one of its own stays whole: "U@V@A,B"
    // gives the URL "U@V" and the addresses "A" and "B". The test below refuses an entry with no
    // '@', with nothing before it, or with nothing after it.
    auto at = entry.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == entry.size()) {
      return Failf("-doh: {} is not URL@ADDRESS[,ADDRESS...]", Quote(entry));
    }
    dns::Upstream u;
    u.url = std::string(entry.substr(0, at));
    u.addrs = splitCommas(entry.substr(at + 1));
    u.no_pin = no_pin;
    out.push_back(std::move(u));
  }
  return out;
}

// A pin is the standard base64 of a SHA-256 digest.
bool validPin(std::string_view pin) {
  std::string raw;
  // 32 bytes take 44 base64 characters: ten groups of 3 bytes give 40, and the last 2 bytes give 4
  // more with padding. The decoded size is checked too, because 44 characters can also hold 31 or
  // 33 bytes.
  return pin.size() == 44 && Base64Decode(pin, raw) && raw.size() == 32;
}

// Prints the message itself and returns the exit code, which the caller wraps in ExitWith.
int usageError(const FlagSet& fs, const std::string& msg) {
  std::fprintf(stderr, "%s\n%s", msg.c_str(), fs.Usage().c_str());
  return 2;
}

}  // namespace

// Checks the options first, then loads the rules and configuration, fills agent::Options and
// agent::Deps from them, and builds one agent. That agent runs either under the system's service
// manager or in the console, with the same Run method in both cases.
Status cmdRun(const Args& args, const Env& env) {
  FlagSet fs("run");
  std::string listen, config_dir, local_api, doh, doh_ca, doh_pins;
  bool no_system_dns = false, doh_no_pin = false;
  long long tick_ms = 0, period_s = 0, guard_period_ms = 0, started_s = 0, health_after_s = 0, update_after_s = 0,
            update_every_s = 0;
  fs.String("listen", &listen, "",
            "comma-separated addresses to answer DNS on (default loopback; all interfaces in router mode)");
  fs.Bool("no-system-dns", &no_system_dns, false,
          "don't change system settings: DNS, firewall, browser policies, hosts file (testing)");
  fs.String("config", &config_dir, PathText(env.config_dir), "configuration directory");
  fs.String("local-api", &local_api, std::string(localapi::kDefaultAddress),
            "address for the on-device status page and tray (\"off\" for none)");
  fs.String("doh", &doh, "",
            "DNS-over-HTTPS upstreams in place of the built-in ones: URL@ADDRESS[,ADDRESS...] entries "
            "separated by \";\" (testing)");
  fs.String("doh-ca", &doh_ca, "", "PEM file of further roots trusted for the upstreams (testing)");
  fs.String("doh-pin", &doh_pins, "",
            "comma-separated certificate pins accepted for the upstreams besides the built-in ones (testing)");
  fs.Bool("doh-no-pin", &doh_no_pin, false, "turn certificate pinning off for the -doh upstreams (testing)");
  fs.Int("tick-ms", &tick_ms, 10000, "main loop period in milliseconds (testing)");
  fs.Int("period-s", &period_s, 0,
         "seconds between policy syncs, heartbeats and flushes in place of the policy's (testing)");
  fs.Int("guard-period-ms", &guard_period_ms, 0,
         "milliseconds between runs of each guard and the system-DNS check in place of their own (testing)");
  fs.Int("started-s", &started_s, 0, "count the agent as started this many seconds earlier (testing)");
  fs.Int("health-after-s", &health_after_s, 0,
         "seconds the agent runs before a fresh update counts as healthy, in place of 120 (testing)");
  fs.Int("update-after-s", &update_after_s, 0,
         "seconds the agent runs before its first update check, in place of 600 (testing)");
  fs.Int("update-every-s", &update_every_s, 0, "seconds between update checks, in place of 6 hours (testing)");
  // A negative code means carry on; zero or more ends the command with that code.
  if (int code = fs.ParseOrExit(args); code >= 0) return Fail(ExitWith(code));
  if (!fs.Args().empty()) {
    return Fail(ExitWith(usageError(fs, "run takes no arguments, only options: " + Quote(fs.Args()[0]))));
  }
  // Zero is refused for the tick, which is used as given. The times checked after it default to 0,
  // so just negative values are errors there.
  if (tick_ms <= 0) return Fail(ExitWith(usageError(fs, "-tick-ms must be a positive number of milliseconds")));
  if (period_s < 0) return Fail(ExitWith(usageError(fs, "-period-s must not be negative")));
  if (guard_period_ms < 0) return Fail(ExitWith(usageError(fs, "-guard-period-ms must not be negative")));
  if (started_s < 0) return Fail(ExitWith(usageError(fs, "-started-s must not be negative")));
  if (health_after_s < 0 || update_after_s < 0 || update_every_s < 0) {
    return Fail(ExitWith(usageError(fs, "-health-after-s, -update-after-s and -update-every-s must not be negative")));
  }
  std::vector<std::string> pins;
  if (!doh_pins.empty()) pins = splitCommas(doh_pins);
  for (const auto& pin : pins) {
    if (!validPin(pin)) {
      return Fail(ExitWith(usageError(
          fs, "-doh-pin: " + Quote(pin) + " is not a certificate pin (base64 of a SHA-256 digest, 44 characters)")));
    }
  }

  rules::MustLoad();
  const std::filesystem::path dir = PathFromText(config_dir);
  // Read from the -config directory, which may differ from env.config_dir. A failure ends the
  // command before the log file is opened.
  auto cfg = config::Load(dir);
  if (!cfg) return Fail(cfg.error());
  std::vector<std::string> addrs;
  // An explicit -listen wins even in router mode; opt.router below still follows the
  // configuration.
  if (!listen.empty()) {
    addrs = splitCommas(listen);
  } else if (cfg->router) {
    addrs = env.platform.dns.RouterListen();
  } else {
    addrs = splitCommas(kLoopbackListen);
  }

  // Under systemd the journal keeps standard error; a log file would be a
  // second copy of every line.
  Status dir_ok = env.platform.machine.EnsureConfigDir(dir);
  if (dir_ok && !log::StderrIsJournal()) dir_ok = log::SetFile(dir / "vigrel.log");
  if (!dir_ok) {
    log::Printf("warning: cannot write to the configuration directory {} ({}); settings, the log and the "
                "status will not be kept. Run as root, or give -config a directory you can write to.",
                PathText(dir), dir_ok.error());
  }
  if (BuiltWithTestSigningKey()) log::Line(kTestKeyNotice);

  agent::Options opt;
  opt.dir = dir;
  opt.listen = std::move(addrs);
  // One option controls both fields, so -no-system-dns turns off the guards along with the DNS
  // takeover.
  opt.system_dns = !no_system_dns;
  opt.guards = !no_system_dns;
  opt.router = cfg->router;
  opt.version = std::string(Version);
  opt.local_api = local_api;
  // -doh-no-pin acts only through this call, so without -doh it changes nothing. A malformed entry
  // is returned as an ordinary error, without the usage text and exit code 2 that a bad pin gets.
  if (!doh.empty()) {
    auto ups = parseUpstreams(doh, doh_no_pin);
    if (!ups) return Fail(ups.error());
    opt.upstreams = std::move(*ups);
  }
  opt.doh.extra_ca_file = doh_ca;
  opt.doh.extra_pins = std::move(pins);
  // The firewall rules the guards install let marked sockets through.
  if (opt.guards) opt.doh.socket_mark = kAgentSocketMark;
  opt.tick = std::chrono::milliseconds(tick_ms);
  opt.period = std::chrono::seconds(period_s);
  opt.guard_period = std::chrono::milliseconds(guard_period_ms);
  opt.head_start = std::chrono::seconds(started_s);
  opt.health_after = std::chrono::seconds(health_after_s);
  opt.update_after = std::chrono::seconds(update_after_s);
  opt.update_every = std::chrono::seconds(update_every_s);

  // Before any thread exists (see StopSignals).
  platform::StopSignals signals;

  agent::Deps deps;
  // These are pointers into env, which therefore has to outlive the agent.
  deps.clock = &env.clock;
  deps.platform = &env.platform;
  deps.system_dns = &env.platform.dns;
  deps.machine = &env.platform.machine;
  deps.transport = env.transport;
  deps.guardian = agent::NewGuardianLink;
  deps.guards = guards::New;
  update::AgentUpdaterOptions uo;
  uo.install_path = env.installPath();
  // uo is captured by value, so the factory can be called later without depending on this local
  // variable.
  deps.updater = [uo](guards::Host& host) { return update::NewAgentUpdater(host, uo); };
  auto a = agent::New(std::move(opt), std::move(deps));
  if (!a) return Fail(a.error());
  agent::Agent& ag = **a;

  Status result;
  // A true return means the service manager ran the agent and result holds the outcome. Otherwise
  // the process is in a console and handles the signals itself below.
  if (agent::RunAsService(platform::NativeServiceManager(), agent::kServiceName,
                          [&ag](std::stop_token st) { return ag.Run(st); }, result)) {
    return result;
  }

  std::stop_source stop;
  signals.Forward(
      [&stop] {
        // The check keeps a repeated stop signal from logging "stopping" again.
        if (!stop.stop_requested()) log::Line("stopping");
        stop.request_stop();
      },
      [&ag] {
        // The log is reopened before the next line is written, so that line lands in the new file.
        // If reopening fails, the configuration is still reloaded.
        if (auto st = log::Reopen(); !st) log::Printf("log file: {}", st.error());
        log::Line("reloading: log file reopened, reading the configuration again");
        ag.Reload();
      });
  result = ag.Run(stop.get_token());
  // Both handlers hold references to stop and ag, which are declared after signals and so
  // destroyed before it. Forwarding has to end before this function returns.
  signals.Stop();
  // Gives an installed update its own exit code, 75, so that whatever started the process can tell
  // it from a failure. The service path above returns the error unchanged.
  if (!result && Is(result.error(), agent::ErrUpdated)) return Fail(ExitWith(75));
  return result;
}

}  // namespace vigrel::cli
