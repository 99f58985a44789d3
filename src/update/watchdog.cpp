#include "update/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "platform/paths.h"
#include "records/spool.h"

namespace vigrel::update {
namespace {

namespace fs = std::filesystem;

void spool(const fs::path& dir, std::string_view host, std::string_view reason) {
  if (auto st = records::Spool(dir, "tamper", host, reason); !st) log::Printf("spool: {}", st.error());
}

}  // namespace

Watchdog::Watchdog(WatchdogOptions opt) : opt_(std::move(opt)), clock_(opt_.clock ? *opt_.clock : SystemClock()) {
  if (opt_.install_path.empty()) opt_.install_path = platform::InstallPath();
}

void Watchdog::rollback() {
  platform::Services& svc = *opt_.services;
  bool stopped = false;
  auto before = [&] {
    if (auto st = svc.Unharden(); !st) log::Printf("unharden: {}", st.error());
    svc.StopService(platform::MainService);
    stopped = true;
  };
  auto after = [&] {
    if (auto st = svc.Harden(); !st) log::Printf("harden: {}", st.error());
  };
  RollbackOptions ro;
  ro.files = opt_.files;
  ro.after = opt_.rollback_after;
  Rollback r = RollbackIfNeeded(opt_.dir, opt_.install_path, clock_.Now(), before, after, ro);
  if (!r.status) log::Printf("rollback: {}", r.status.error());
  if (r.rolled_back) {
    log::Printf("update {} didn't start properly; rolled back to {}", r.to, r.from);
    spool(opt_.dir, "update",
          "Vigrel " + r.to + " didn't start properly, so the watchdog went back to " + r.from + ".");
  }
  // The watchdog's own stop is undone at once, so it is never taken for
  // someone else's.
  if (stopped) (void)svc.StartService(platform::MainService);
}

void Watchdog::checkIn() {
  std::error_code ec;
  auto t = fs::last_write_time(opt_.dir / kAliveFile, ec);
  if (ec) return;
  const auto modified = std::chrono::file_clock::to_sys(t);
  if (clock_.Now() - modified > kCheckInLimit) log::Line("main service hasn't checked in for 3 minutes");
}

void Watchdog::Pass() {
  platform::Services& svc = *opt_.services;
  RestoreMissing(opt_.install_path, opt_.files);
  rollback();

  platform::RepairResult rep = svc.RepairService(platform::MainService, opt_.install_path);
  if (!rep.status) log::Printf("repair: {}", rep.status.error());
  auto state = svc.Query(platform::MainService);
  const bool up = state && (*state == platform::ServiceRunning || *state == platform::ServiceStartPending);
  if (!rep.repaired && up) {
    checkIn();
    return;
  }
  if (auto st = svc.StartService(platform::MainService); !st) log::Printf("start: {}", st.error());
  const MonoTime now = clock_.Mono();
  if (!last_restart_ || now - *last_restart_ > kRestartSeries) restarts_ = 0;
  if (rep.changed) {
    spool(opt_.dir, "service", kRemovedReason);
  } else if (restarts_ == 0 || restarts_ == 4) {
    spool(opt_.dir, "service", kStoppedReason);
  }
  last_restart_ = now;
  ++restarts_;
}

Status RunWatchdog(std::stop_token stop, WatchdogOptions opt) {
  log::Line("Lumivale Vigrel watchdog started");
  Watchdog wd(opt);
  auto ticks = opt.ticks ? opt.ticks(opt.tick) : records::NewRealTicks(opt.tick);
  records::TickSource* src = ticks.get();
  // Each pass runs on the ticker's thread: a pass that overruns its period
  // makes the ticker drop the ticks it missed.
  ticks->Start([&wd, src] {
    wd.Pass();
    src->Handled();
  });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, stop, [] { return false; });
  l.unlock();
  ticks->Stop();
  return Ok();
}

}  // namespace vigrel::update
