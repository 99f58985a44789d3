// `watchdog`: the second service, as a service or in a console.
#include <cstdio>

#include "agent/service.h"
#include "cli/commands.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "update/watchdog.h"

namespace vigrel::cli {

// Follows the same pattern as cmdRun: the service manager is tried first, then the console, and
// RunWatchdog is the loop in both cases.
Status cmdWatchdog(const Args& args, const Env& env) {
  FlagSet fs("watchdog");
  std::string config_dir;
  long long tick_ms = 0, rollback_ms = 0;
  fs.String("config", &config_dir, PathText(env.config_dir), "configuration directory");
  fs.Int("tick-ms", &tick_ms, 10000, "milliseconds between passes (testing)");
  fs.Int("rollback-after-ms", &rollback_ms, 300000,
         "milliseconds after which an unconfirmed update is rolled back (testing)");
  if (int code = fs.ParseOrExit(args); code >= 0) return Fail(ExitWith(code));
  // Prints the message with the usage text and yields exit code 2, so each check below is a single
  // return.
  auto usage = [&fs](const std::string& msg) {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), fs.Usage().c_str());
    return Fail(ExitWith(2));
  };
  if (!fs.Args().empty()) return usage("watchdog takes no arguments, only options: " + Quote(fs.Args()[0]));
  // Zero is refused for both times. With the defaults, 10000 ms and 300000 ms, about 30 passes fit
  // into the wait before a rollback.
  if (tick_ms <= 0) return usage("-tick-ms must be a positive number of milliseconds");
  if (rollback_ms <= 0) return usage("-rollback-after-ms must be a positive number of milliseconds");

  // Lives in this function's frame because the service callback captures it by reference.
  update::WatchdogOptions opt;
  opt.dir = PathFromText(config_dir);
  opt.install_path = env.installPath();
  opt.services = &env.plat().services;
  opt.clock = &env.clock;
  opt.tick = std::chrono::milliseconds(tick_ms);
  opt.rollback_after = std::chrono::milliseconds(rollback_ms);

  // Before any thread exists (see StopSignals). The watchdog keeps no log
  // file: its lines go to standard error (the journal, under systemd).
  platform::StopSignals signals;
  Status result;
  // True means the service manager ran the loop and result is final.
  if (agent::RunAsService(platform::NativeServiceManager(), update::kWatchdogServiceName,
                          [&opt](std::stop_token st) { return update::RunWatchdog(st, opt); }, result)) {
    return result;
  }
  std::stop_source stop;
  // The reload handler is empty because there is no log file to reopen; a reload request simply
  // does nothing.
  signals.Forward([&stop] { stop.request_stop(); }, [] {});
  result = update::RunWatchdog(stop.get_token(), opt);
  // The stop handler refers to stop, which is destroyed before signals, so forwarding ends first.
  signals.Stop();
  return result;
}

}  // namespace vigrel::cli
