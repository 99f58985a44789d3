/*
 * Installs, repairs, starts, stops and removes the two Windows services, and sets or lifts their
 * hardening. Calls that use the service control manager connect first, open the service with the
 * rights they need and turn a failing code into an Error that still carries it. Install and
 * RepairService share ensure, which creates the service or rewrites a configuration that differs.
 * StopService, ServiceStatus and the hardening go through sc.exe instead, and the hardening also
 * keeps safe mode keys in the registry. A hardened service may refuse a caller the full access
 * that ensure and Remove ask for.
 */
#include "core/strings.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

constexpr ServiceInfo kMain{"LumivaleVigrel", "Lumivale Vigrel", "Crime and harm prevention from Lumivale.", "run",
                            "lumivale-vigrel.exe"};
constexpr ServiceInfo kWatchdog{"LumivaleVigrelWatchdog", "Lumivale Vigrel Watchdog", "Keeps Lumivale Vigrel running.",
                                "watchdog", "lumivale-vigrel-watchdog.exe"};

// kStopWait bounds waitStopped, while StopService counts queries: 20 pauses of 250 ms, about five
// seconds plus the time the queries take.
constexpr std::chrono::milliseconds kStopWait{10'000};
constexpr std::chrono::milliseconds kPoll{250};
constexpr int kStopQueries = 20;

// Restarts after 3, 3 and 10 seconds; Windows repeats the last action for further failures.
const FailureActions& restartActions() {
  static const FailureActions fa{0, {{kActionRestart, 3000}, {kActionRestart, 3000}, {kActionRestart, 10000}}};
  return fa;
}

std::vector<std::string> defaultArgs(ServiceKind kind) { return {std::string(serviceInfo(kind).default_arg)}; }

// Windows starts a service in safe mode only if it has a key under the mode's name: Minimal for
// plain safe mode, Network for safe mode with networking.
std::string safeBootKey(std::string_view mode, std::string_view service) {
  return std::string(kSafeBootKey) + "\\" + std::string(mode) + "\\" + std::string(service);
}

const ServiceKind kBoth[] = {MainService, WatchdogService};
constexpr std::string_view kSafeModes[] = {"Minimal", "Network"};

}  // namespace

// Keeps the number beside the text, so that callers can branch on CodeOf instead of the wording.
Error WinErr(WinApi& api, Code c) { return WithDetail(Error(api.ErrorText(c)), WinError{c}); }

Code CodeOf(const Error& e) {
  const auto* w = As<WinError>(e);
  return w ? w->code : 0;
}

const ServiceInfo& serviceInfo(ServiceKind kind) { return kind == WatchdogService ? kWatchdog : kMain; }

WindowsServices::WindowsServices(WinApi& api, Runner& run, Clock& clock, Sleeper sleep)
    : api_(api), run_(run), clock_(clock), sleep_(std::move(sleep)) {}

Result<ScHandle> WindowsServices::connect() {
  Handle scm = kNoHandle;
  if (Code c = api_.ScmConnect(scm)) return Fail(WinErr(api_, c));
  return ScHandle(&api_, scm);
}

// Brings one service to the wanted configuration without starting it. The open handle comes back
// in Ensured, so callers can query and start the service without opening it again. changed tells
// whether there was anything to write.
Result<WindowsServices::Ensured> WindowsServices::ensure(Handle scm, ServiceKind kind, const std::string& exe,
                                                         std::vector<std::string> args) {
  const ServiceInfo& info = serviceInfo(kind);
  if (args.empty()) args = defaultArgs(kind);
  const std::string cmdline = binPath(exe, args);
  Ensured out;

  Handle h = kNoHandle;
  Code c = api_.ScmOpenService(scm, std::string(info.name), kServiceAllAccess, h);
  // Only this code leads to creation. Any other failure, such as access denied, may mean the
  // service is there, so it is returned.
  if (c == kServiceDoesNotExist) {
    ServiceConfig cfg;
    cfg.service_type = kServiceWin32OwnProcess;
    cfg.start_type = kServiceAutoStart;
    cfg.error_control = kServiceErrorNormal;
    cfg.binary_path = cmdline;
    cfg.display_name = std::string(info.display);
    cfg.description = std::string(info.description);
    if (Code cc = api_.ScmCreateService(scm, std::string(info.name), cfg, h)) return Fail(WinErr(api_, cc));
    out.svc = ScHandle(&api_, h);
    out.changed = true;
  } else if (c != kSuccess) {
    return Fail(WinErr(api_, c));
  } else {
    out.svc = ScHandle(&api_, h);
    ServiceConfig cfg;
    if (Code qc = api_.ScmQueryConfig(h, cfg)) return Fail(WinErr(api_, qc));
    // Besides what the service is, it must run as the local system account
    // and wait for nothing: a changed account or an added dependency would
    // keep it from starting just as well.
    bool current = cfg.start_type == kServiceAutoStart && cfg.binary_path == cmdline &&
                   cfg.display_name == info.display && SameName(cfg.start_name, kLocalSystem) &&
                   cfg.dependencies.empty();
    // cfg still holds what was queried, so fields not assigned here, such as the service type, go
    // back as they were.
    if (!current) {
      cfg.start_type = kServiceAutoStart;
      cfg.binary_path = cmdline;
      cfg.display_name = std::string(info.display);
      cfg.description = std::string(info.description);
      cfg.start_name = std::string(kLocalSystem);
      cfg.dependencies.clear();
      if (Code cc = api_.ScmChangeConfig(h, cfg)) return Fail(WinErr(api_, cc));
      out.changed = true;
    }
  }

  // Failures to set recovery settings are left for the next pass: each
  // pass compares before it writes.
  FailureActions fa;
  Code fc = api_.ScmQueryFailureActions(out.svc.get(), fa);
  if (fc != kSuccess || fa.actions.empty() || fa.actions[0].type != kActionRestart) {
    (void)api_.ScmSetFailureActions(out.svc.get(), restartActions());
    out.changed = true;
  }
  // Without this flag Windows applies the recovery actions only when the process ends without
  // reporting that it stopped; with it, also when the service stops with an error code.
  bool flag = false;
  if (api_.ScmQueryFailureFlag(out.svc.get(), flag) != kSuccess || !flag) {
    (void)api_.ScmSetFailureFlag(out.svc.get(), true);
    out.changed = true;
  }
  return out;
}

// Returns nothing, so callers go on whether the service stopped, the query failed or the time ran
// out. The monotonic clock keeps a change of the system time from stretching the wait.
void WindowsServices::waitStopped(Handle svc, std::chrono::milliseconds limit) {
  const auto deadline = clock_.Mono() + limit;
  while (clock_.Mono() < deadline) {
    std::uint32_t state = 0;
    if (api_.ScmQueryState(svc, state) != kSuccess || state == ServiceStopped) return;
    sleep_(kPoll);
  }
}

Status WindowsServices::Install(ServiceKind kind, const std::filesystem::path& exe,
                                const std::vector<std::string>& args) {
  auto scm = connect();
  if (!scm) return Fail(scm.error());
  const ServiceInfo& info = serviceInfo(kind);
  Handle h = kNoHandle;
  // A failed open is not reported here: ensure opens the service again and either creates it or
  // returns the error.
  if (api_.ScmOpenService(scm->get(), std::string(info.name), kServiceAllAccess, h) == kSuccess) {
    ScHandle old(&api_, h);
    (void)api_.ScmStop(old.get());
    // The running process keeps its old command line, and the start below fails for a service that
    // is still running.
    waitStopped(old.get(), kStopWait);
  }
  auto e = ensure(scm->get(), kind, Utf8FromPath(exe), args);
  if (!e) return Fail(e.error());
  if (Code c = api_.ScmStart(e->svc.get())) return Fail(WinErr(api_, c));
  return Ok();
}

Status WindowsServices::Remove(ServiceKind kind) {
  auto scm = connect();
  if (!scm) return Fail(scm.error());
  Handle h = kNoHandle;
  // Only a service that does not exist is removed already; one this process
  // may not open (a hardened one) is still there.
  Code oc = api_.ScmOpenService(scm->get(), std::string(serviceInfo(kind).name), kServiceAllAccess, h);
  if (oc == kServiceDoesNotExist) return Ok();
  if (oc != kSuccess) return Fail(WinErr(api_, oc));
  ScHandle svc(&api_, h);
  (void)api_.ScmStop(svc.get());
  // Windows only marks a running service for deletion and keeps it until it has stopped and its
  // handles are closed, so the stop comes first.
  waitStopped(svc.get(), kStopWait);
  if (Code c = api_.ScmDelete(svc.get())) return Fail(WinErr(api_, c));
  return Ok();
}

Result<std::uint32_t> WindowsServices::Query(ServiceKind kind) {
  auto scm = connect();
  if (!scm) return Fail(scm.error());
  Handle h = kNoHandle;
  if (Code c = api_.ScmOpenService(scm->get(), std::string(serviceInfo(kind).name), kServiceQueryStatus, h)) {
    return Fail(WinErr(api_, c));
  }
  ScHandle svc(&api_, h);
  std::uint32_t state = 0;
  if (Code c = api_.ScmQueryState(svc.get(), state)) return Fail(WinErr(api_, c));
  return state;
}

Status WindowsServices::StartService(ServiceKind kind) {
  auto scm = connect();
  if (!scm) return Fail(scm.error());
  Handle h = kNoHandle;
  // Starting needs no more than the start right, which administrators keep
  // on a hardened service.
  if (Code c = api_.ScmOpenService(scm->get(), std::string(serviceInfo(kind).name), kServiceStart, h)) {
    return Fail(WinErr(api_, c));
  }
  ScHandle svc(&api_, h);
  Code c = api_.ScmStart(svc.get());
  if (c != kSuccess && c != kServiceAlreadyRunning) return Fail(WinErr(api_, c));
  return Ok();
}

void WindowsServices::StopService(ServiceKind kind) {
  const std::string name(serviceInfo(kind).name);
  if (!run_.Run("sc.exe", {"stop", name}).ok()) return;
  for (int i = 0; i < kStopQueries; ++i) {
    // STOP_PENDING does not contain STOPPED, so a service that is still ending keeps the loop
    // going.
    if (run_.Run("sc.exe", {"query", name}).output.find("STOPPED") != std::string::npos) return;
    sleep_(kPoll);
  }
}

RepairResult WindowsServices::RepairService(ServiceKind kind, const std::filesystem::path& exe_path) {
  auto scm = connect();
  if (!scm) return {false, Fail(scm.error())};
  const ServiceInfo& info = serviceInfo(kind);
  std::string exe = Utf8FromPath(exe_path);
  std::vector<std::string> args = defaultArgs(kind);

  // A repair keeps wherever the service was installed from, but only an
  // executable of the expected name started with the default arguments:
  // anything else in the stored command line is what is being repaired.
  Handle h = kNoHandle;
  if (api_.ScmOpenService(scm->get(), std::string(info.name), kServiceQueryConfig, h) == kSuccess) {
    ScHandle svc(&api_, h);
    ServiceConfig cfg;
    if (api_.ScmQueryConfig(svc.get(), cfg) == kSuccess) {
      auto parts = splitBinPath(cfg.binary_path);
      // With the expected file name in D:\Apps and the one argument run, the main service stays in
      // D:\Apps; an extra argument or another file name brings back exe_path.
      if (!parts.empty() && !parts[0].empty() && SameName(BaseOf(parts[0]), info.file_name) &&
          std::vector<std::string>(parts.begin() + 1, parts.end()) == args) {
        exe = parts[0];
      }
    }
  }

  auto e = ensure(scm->get(), kind, exe, args);
  if (!e) return {false, Fail(e.error())};
  const bool changed = e->changed;
  // repaired also becomes true when a stopped service is started, while changed speaks only for
  // what ensure found to write.
  bool repaired = changed;
  std::uint32_t state = 0;
  if (api_.ScmQueryState(e->svc.get(), state) == kSuccess && state != ServiceRunning &&
      state != ServiceStartPending) {
    Code c = api_.ScmStart(e->svc.get());
    if (c != kSuccess && c != kServiceAlreadyRunning) return {true, Fail(WinErr(api_, c)), changed};
    repaired = true;
  }
  return {repaired, Ok(), changed};
}

std::string WindowsServices::ServiceStatus() {
  auto r = run_.Run("sc.exe", {"query", std::string(kMain.name)});
  if (!r.ok()) return "not installed";
  for (const auto& line : Lines(r.output)) {
    if (!HasPrefix(line, "STATE")) continue;
    auto words = Fields(line);
    // A line such as "STATE : 4 RUNNING" gives "running (Windows service)".
    return ToLower(words.back()) + " (Windows service)";
  }
  return "installed (Windows service)";
}

Status WindowsServices::Harden() {
  // Errors are collected so that trouble with one service or mode does not keep the rest from
  // being hardened.
  std::vector<Error> errs;
  for (ServiceKind kind : kBoth) {
    const std::string name(serviceInfo(kind).name);
    if (!run_.Run("sc.exe", {"query", name}).ok()) continue;
    (void)run_.Run("sc.exe", {"failureflag", name, "1"});
    for (std::string_view mode : kSafeModes) {
      const std::string key = safeBootKey(mode, name);
      Code c = api_.RegCreate(Hive::LocalMachine, key);
      if (c == kSuccess) {
        RegValue v;
        v.type = RegType::String;
        // The empty value name below is the key's default value, where Windows looks for the kind
        // of entry.
        v.text = "Service";
        c = api_.RegSet(Hive::LocalMachine, key, "", v);
      }
      if (c != kSuccess) errs.push_back(WrapAs(WinErr(api_, c), fmt::format("safeboot {}: {}", mode, api_.ErrorText(c))));
    }
    // The descriptor goes last, as it may take away the right to change the configuration that
    // failureflag needs.
    auto r = run_.Run("sc.exe", {"sdset", name, std::string(kHardenedSDDL)});
    if (!r.ok()) errs.push_back(r.status.error());
  }
  if (errs.empty()) return Ok();
  return Fail(Join(errs));
}

Status WindowsServices::Unharden() {
  std::vector<Error> errs;
  for (ServiceKind kind : kBoth) {
    const std::string name(serviceInfo(kind).name);
    if (run_.Run("sc.exe", {"query", name}).ok()) {
      auto r = run_.Run("sc.exe", {"sdset", name, std::string(kRestoredSDDL)});
      if (!r.ok()) errs.push_back(r.status.error());
    }
    // Runs even for a service that is gone, so its keys do not stay behind; a key that is already
    // missing counts as removed.
    for (std::string_view mode : kSafeModes) {
      Code c = api_.RegRemoveKey(Hive::LocalMachine, safeBootKey(mode, name));
      if (c != kSuccess && c != kFileNotFound) {
        errs.push_back(WrapAs(WinErr(api_, c), fmt::format("safeboot {}: {}", mode, api_.ErrorText(c))));
      }
    }
  }
  if (errs.empty()) return Ok();
  return Fail(Join(errs));
}

}  // namespace vigrel::platform::windows
