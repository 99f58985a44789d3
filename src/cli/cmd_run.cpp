// `run`: the agent, as a service or in a console.
#include <signal.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "agent/guardian_link.h"
#include "agent/service.h"
#include "cli/commands.h"
#include "core/build.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/platform.h"
#include "rules/rules.h"

namespace vigrel::cli {

namespace {

constexpr std::string_view kLoopbackListen = "127.0.0.1:53,[::1]:53";
constexpr std::string_view kRouterListen = "0.0.0.0:53,[::]:53";

std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (auto part : Split(s, ",")) out.emplace_back(part);
  return out;
}

// "URL@ADDR[,ADDR...]" entries separated by ";".
Result<std::vector<dns::Upstream>> parseUpstreams(std::string_view text, bool no_pin) {
  std::vector<dns::Upstream> out;
  for (auto entry : Split(text, ";")) {
    entry = TrimSpace(entry);
    if (entry.empty()) continue;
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

// Cancels stop on SIGINT or SIGTERM; the signals are blocked in every
// thread (set before any thread starts) and taken here.
class SignalStop {
 public:
  explicit SignalStop(std::stop_source stop) : stop_(std::move(stop)) {
    th_ = std::thread([this] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      timespec wait{0, 200'000'000};
      while (!done_.load()) {
        if (sigtimedwait(&set, nullptr, &wait) > 0) stop_.request_stop();
      }
    });
  }
  ~SignalStop() {
    done_.store(true);
    th_.join();
  }

 private:
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::thread th_;
};

}  // namespace

Status cmdRun(const Args& args, const Env& env) {
  FlagSet fs("run");
  std::string listen, config_dir, local_api, doh, doh_ca, doh_pins;
  bool no_system_dns = false, doh_no_pin = false;
  long long tick_ms = 0;
  fs.String("listen", &listen, "",
            "comma-separated addresses to answer DNS on (default loopback; all interfaces in router mode)");
  fs.Bool("no-system-dns", &no_system_dns, false,
          "don't change system settings: DNS, firewall, browser policies, hosts file (testing)");
  fs.String("config", &config_dir, env.config_dir.string(), "configuration directory");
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
  if (int code = fs.ParseOrExit(args); code >= 0) return Fail(ExitWith(code));

  rules::MustLoad();
  const std::filesystem::path dir = config_dir;
  auto cfg = config::Load(dir);
  if (!cfg) return Fail(cfg.error());
  if (listen.empty()) listen = std::string(cfg->router ? kRouterListen : kLoopbackListen);

  if (platform::Native().machine.EnsureConfigDir(dir)) log::SetFile(dir / "vigrel.log");
  if (BuiltWithTestSigningKey()) log::Line(kTestKeyNotice);

  agent::Options opt;
  opt.dir = dir;
  opt.listen = splitCommas(listen);
  opt.system_dns = !no_system_dns;
  opt.guards = !no_system_dns;
  opt.router = cfg->router;
  opt.version = std::string(Version);
  opt.local_api = local_api;
  if (!doh.empty()) {
    auto ups = parseUpstreams(doh, doh_no_pin);
    if (!ups) return Fail(ups.error());
    opt.upstreams = std::move(*ups);
  }
  opt.doh.extra_ca_file = doh_ca;
  if (!doh_pins.empty()) opt.doh.extra_pins = splitCommas(doh_pins);
  if (tick_ms > 0) opt.tick = std::chrono::milliseconds(tick_ms);

  // Before any thread exists, so that every thread inherits the mask and
  // only the signal thread takes SIGINT and SIGTERM.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct RestoreMask {
    sigset_t old;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};

  agent::Deps deps;
  deps.guardian = agent::NewGuardianLink;
  auto a = agent::New(std::move(opt), std::move(deps));
  if (!a) return Fail(a.error());
  agent::Agent& ag = **a;

  Status result;
  if (agent::RunAsService(agent::NativeServiceManager(), agent::kServiceName,
                          [&ag](std::stop_token st) { return ag.Run(st); }, result)) {
    return result;
  }

  std::stop_source stop;
  {
    SignalStop signals(stop);
    result = ag.Run(stop.get_token());
  }
  if (!result && Is(result.error(), agent::ErrUpdated)) return Fail(ExitWith(75));
  return result;
}

}  // namespace vigrel::cli
