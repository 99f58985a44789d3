/*
 * Runs the guards for the agent's main loop and holds the schedule's own checks of system DNS, the
 * watchdog and the clock. Start takes the baselines and makes the first repairs; each Pass then
 * asks the Host's gates what is due and calls the matching slots. The slots share one State, which
 * carries fingerprints, clock readings and flags from pass to pass, and both Start and Pass end by
 * copying part of it into the heartbeat fields.
 */
#include "guards/guards.h"

#include "guards/browsers.h"
#include "guards/captive.h"
#include "guards/directip.h"
#include "guards/downloads.h"

#include "core/files.h"
#include "core/findings.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "guards/firewall.h"
#include "guards/hosts.h"

namespace vigrel::guards {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUpdateHealthyLog = "update to {} confirmed healthy";

// How long this run of the agent has been up.
std::chrono::nanoseconds uptime(Host& h) { return h.clock().Now() - h.started(); }

// A gate's period, or the one tests ask for.
std::chrono::nanoseconds period(Host& h, std::chrono::nanoseconds own) {
  auto p = h.options().gate_period;
  return p.count() > 0 ? std::chrono::nanoseconds(p) : own;
}

void call(const std::function<void()>& f) {
  // Calling an empty std::function throws std::bad_function_call, so an unset slot is skipped
  // here.
  if (f) f();
}

}  // namespace

// The lambdas keep h and st by reference, so both must outlive the returned slots and stay at the
// same address.
Slots DefaultSlots(Host& h, State& st) {
  Slots s;
  // Firewall first: the captive check below takes it along.
  s.applyFirewall = [&h, &st](bool periodic) { applyFirewall(h, st, periodic); };
  s.hostsFingerprint = [&h] { return Fingerprint(h.options().hosts_path); };
  s.repairHosts = [&h, &st] { repairHosts(h, st); };
  // s.checkBoots, s.checkOtherSystems: boots and other systems
  s.applyBrowserPolicies = [&h, &st] { applyBrowserPolicies(h, st); };
  s.checkPortableBrowsers = [&h, &st] { checkPortableBrowsers(h, st); };
  s.checkExtensions = [&h, &st] { checkExtensions(h, st); };
  // The agent's answers, local-network ones included, fill the set from
  // the resolver's threads.
  st.resolved = std::make_shared<ipSet>(h.clock());
  // The observer owns a share of the set rather than a reference to st, so an answer arriving on a
  // resolver thread still finds the set alive once the State is gone.
  h.observeAnswers([set = st.resolved](std::string_view host, std::span<const dns::IPAddr> addrs) {
    set->add(host, addrs);
  });
  s.checkDirectIP = [&h, &st] { checkDirectIP(h, st, *st.resolved); };
  s.scanDownloads = [&h, &st] { scanDownloads(h, st); };
  s.checkClock = [&h, &st] { checkClock(h, st); };
  s.checkCaptive = [&h, &st, fw = s.applyFirewall] { checkCaptive(h, st, fw); };
  s.checkWatchdog = [&h] { checkWatchdog(h); };
  return s;
}

Scheduler::Scheduler(Host& h, Slots slots) : h_(h), s_(std::move(slots)) {}
// DefaultSlots writes to st_ and keeps references to it, so st_ has to be declared before s_ in
// the class; members are built in declaration order, whatever the order here.
Scheduler::Scheduler(Host& h) : h_(h), s_(DefaultSlots(h, st_)) {}

std::unique_ptr<Guards> New(Host& h) { return std::make_unique<Scheduler>(h); }

void Scheduler::ApplyDNS() { guardDNS(h_, false); }
void Scheduler::RepairDNS() { guardDNS(h_, true); }

void Scheduler::Start() {
  // Both clock readings are taken before any guard runs, so the first checkClock in Pass measures
  // from start-up.
  st_.last_wall = h_.clock().Now();
  st_.last_mono = h_.clock().Elapsed();
  st_.clock_taken = true;
  call(s_.checkBoots);
  if (s_.applyFirewall) s_.applyFirewall(false);
  call(s_.applyBrowserPolicies);
  if (s_.hostsFingerprint) st_.hosts_print = s_.hostsFingerprint();
  call(s_.repairHosts);
  publish();
}

bool Scheduler::Pass() {
  const HostOptions& o = h_.options();
  call(s_.checkClock);
  if (h_.every("captive", period(h_, kCaptiveEvery))) call(s_.checkCaptive);
  if (h_.every("firewall", period(h_, kFirewallEvery)) && s_.applyFirewall) s_.applyFirewall(true);
  if (h_.every("hosts", period(h_, kHostsEvery))) {
    std::string print = s_.hostsFingerprint ? s_.hostsFingerprint() : std::string();
    // repairHosts leaves hosts_print empty when it is off or fails, so a readable file differs at
    // every check and is tried again. A missing file prints as empty too and then matches, so
    // nothing runs until one appears.
    if (print != st_.hosts_print) call(s_.repairHosts);
  }
  if (h_.every("watchdog", period(h_, kWatchdogEvery))) call(s_.checkWatchdog);
  if (h_.every("portable", period(h_, kPortableEvery))) call(s_.checkPortableBrowsers);
  if (h_.every("directip", period(h_, kDirectIPEvery)) && h_.feature("directIpAlerts") && !o.router) call(s_.checkDirectIP);
  if (h_.every("downloads", period(h_, kDownloadsEvery)) && h_.feature("downloadScan")) call(s_.scanDownloads);
  if (h_.every("browsers", period(h_, kBrowsersEvery))) call(s_.applyBrowserPolicies);
  if (h_.every("extensions", period(h_, kExtensionsEvery))) call(s_.checkExtensions);
  if (h_.every("othersystems", period(h_, kOtherSystemsEvery))) call(s_.checkOtherSystems);
  healthCheck();
  bool updated = false;
  if (h_.every("update", o.update_every) && h_.feature("autoUpdate") && uptime(h_) > o.update_after) {
    if (records::Updater* u = h_.updater()) updated = u->CheckUpdate();
  }
  publish();
  return updated;
}

// Once per run, when the upstream has answered (or a portal holds the
// network): a pending update to this version is confirmed, and the
// watchdog gets this build too.
void Scheduler::healthCheck() {
  const HostOptions& o = h_.options();
  if (st_.healthy_at != WallTime{} || uptime(h_) <= o.health_after) return;
  // A zero last_ok means no upstream has answered yet; healthy_at stays unset, so the next pass
  // asks again.
  if (h_.upstreamHealth().last_ok == WallTime{} && !h_.captive()) return;
  // Set before the updater is asked: with no updater, or a false answer from Healthy, later passes
  // do not come back here.
  st_.healthy_at = h_.now();
  records::Updater* u = h_.updater();
  if (!u || !u->Healthy(o.dir, o.version, o.install_path)) return;
  log::Printf(fmt::runtime(kUpdateHealthyLog), o.version);
  platform::Services& svc = h_.platform().services;
  if (auto st = svc.Unharden(); !st) log::Printf("unharden: {}", st.error());
  // The watchdog's executable is in use while it runs (Windows refuses to
  // replace it): stop it for the copy, then start it on the new build.
  svc.StopService(platform::WatchdogService);
  // A failed copy is only logged. Returning here would leave the watchdog stopped and its service
  // unhardened.
  if (auto st = h_.platform().files.CopyFile(o.install_path, o.watchdog_path); !st) {
    log::Printf("copy to the watchdog: {}", st.error());
  }
  (void)svc.StartService(platform::WatchdogService);
  if (auto st = svc.Harden(); !st) log::Printf("harden: {}", st.error());
}

void Scheduler::publish() {
  HeartbeatFields f;
  f.firewall_on = st_.firewall_on;
  f.boot_start = st_.boot_start;
  h_.setHeartbeatFields(f);
}

// ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kDNSRestored = "system DNS had been changed; restored";
constexpr std::string_view kDNSNotRestored = "system DNS had been changed; could not restore it";
constexpr std::string_view kDNSRestoredReason =
    "This device's DNS settings were changed, which would get around Vigrel. Vigrel restored them.";
constexpr std::string_view kDNSNotRestoredReason =
    "This device's DNS settings were changed, which would get around Vigrel. Vigrel could not change them back.";
}  // namespace

void guardDNS(Host& h, bool periodic) {
  platform::SystemDNS& dns = h.platform().dns;
  if (periodic && dns.DNSApplied()) return;
  // The host takes the agent's lock for each read and store; neither is
  // held while the system's settings change.
  const std::string previous = h.previousDNS();
  platform::ApplyResult r = dns.ApplyDNS(previous);
  // An empty record must not replace the saved one, and an equal one needs no write. This runs
  // before the status is looked at, so a record from a failed apply is stored as well.
  if (!r.record.empty() && r.record != h.previousDNS()) (void)h.storePreviousDNS(r.record);
  if (!r.status) log::Printf("could not set system DNS: {}", r.status.error());
  // The start-up call ends here: taking over the DNS for the first time is no tampering. The
  // periodic one counts the change whether or not the repair worked.
  if (!periodic) return;
  h.addTamper();
  h.refreshNetwork();
  if (r.status) {
    log::Line(kDNSRestored);
    h.Event(category::kBypass, finding::kSystemDNS, kDNSRestoredReason);
  } else {
    // Saying "restored" when the change still stands would hide it.
    log::Line(kDNSNotRestored);
    h.Event(category::kBypass, finding::kSystemDNS, kDNSNotRestoredReason);
  }
}

// ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kWatchdogReason =
    "Vigrel's watchdog service had been removed or disabled. Vigrel restored it.";
constexpr std::string_view kFindingWatchdog = "watchdog";
constexpr std::string_view kAliveFile = "alive";
}  // namespace

std::string aliveText(WallTime t) {
  return FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

void checkWatchdog(Host& h) {
  const HostOptions& o = h.options();
  // The watchdog reads this; a failed write shows there as a stale file.
  (void)WriteFileAtomic(o.dir / kAliveFile, aliveText(h.clock().Now()), {.mode = 0600});
  if (!o.system_dns) return;
  platform::Services& svc = h.platform().services;
  platform::RepairResult r = svc.RepairService(platform::WatchdogService, o.watchdog_path);
  if (!r.status) {
    log::Printf("watchdog service: {}", r.status.error());
  } else if (r.repaired) {
    h.Event(category::kTamper, kFindingWatchdog, kWatchdogReason);
  }
  auto state = svc.Query(platform::WatchdogService);
  // A pending start counts as running, so it gets no second request. A refused start is ignored
  // here, and the next check tries again.
  if (!state || (*state != platform::ServiceRunning && *state != platform::ServiceStartPending)) {
    (void)svc.StartService(platform::WatchdogService);
  }
}

// ---------------------------------------------------------------------------

namespace {
constexpr auto kClockChange = 120s;
constexpr std::string_view kFindingClock = "clock";
constexpr std::string_view kClockReason =
    "The system clock was changed by {}. Vigrel keeps its own time from your Lumivale account, so schedules and "
    "codes aren't affected.";
}  // namespace

std::string roundDur(std::chrono::nanoseconds d) {
  const bool neg = d < 0ns;
  // Rounding works on the magnitude, so both directions round alike: -220 s becomes 3m40s, rounds
  // to 4m and reads "-4m0s".
  auto mag = RoundDuration(neg ? -d : d, 1min);
  return std::string(neg ? "-" : "+") + FormatDuration(mag);
}

void checkClock(Host& h, State& st) {
  const WallTime wall_now = h.clock().Now();
  const MonoTime mono_now = h.clock().Elapsed();
  if (st.clock_taken) {
    auto mono = mono_now - st.last_mono;
    auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now - st.last_wall);
    // How far the wall clock ran ahead of the monotonic one, negative when it was set back. With
    // 20 s of monotonic time and 320 s of wall time, moved is 300 s and the text says "+5m0s";
    // exactly 120 s either way is not reported.
    auto moved = wall - mono;
    if (moved > kClockChange || moved < -kClockChange) {
      h.Event(category::kTamper, kFindingClock, fmt::format(fmt::runtime(kClockReason), roundDur(moved)));
    }
  }
  // The baseline moves on after a report too, so one change is reported once instead of at every
  // pass.
  st.last_wall = wall_now;
  st.last_mono = mono_now;
  st.clock_taken = true;
}

}  // namespace vigrel::guards
