#pragma once
// The guards' schedule: what runs at start-up, what each pass of the main
// loop runs and how often, and the guards that belong to the schedule
// itself (system DNS, captive portals, the watchdog's heartbeat file, the
// clock, the health of a fresh update).
//
// Each other guard lives in its own file as a free function over Host and
// State; the schedule reaches it through one slot of Slots, so a test can
// watch the order and the gates without running the guard.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "guards/host.h"
#include "guards/state.h"

namespace vigrel::guards {

// The guards the schedule calls, in the order it calls them. DefaultSlots
// fills every slot with the real guard; an unset slot does nothing.
struct Slots {
  // Boots and other systems.
  std::function<void()> checkBoots;
  std::function<void()> checkOtherSystems;
  // Firewall rules; periodic is false at start-up and for captive changes.
  std::function<void(bool periodic)> applyFirewall;
  // Hosts file: its current fingerprint, and the repair.
  std::function<std::string()> hostsFingerprint;
  std::function<void()> repairHosts;
  // Browsers.
  std::function<void()> applyBrowserPolicies;
  std::function<void()> checkPortableBrowsers;
  std::function<void()> checkExtensions;
  // Connections to addresses no lookup gave, and downloads.
  std::function<void()> checkDirectIP;
  std::function<void()> scanDownloads;
  // The schedule's own guards (DefaultSlots: the functions below).
  std::function<void()> checkClock;
  std::function<void()> checkCaptive;
  std::function<void()> checkWatchdog;
};

Slots DefaultSlots(Host& h, State& st);

// Gates and periods of one pass.
inline constexpr auto kCaptiveEvery = std::chrono::seconds(20);
inline constexpr auto kFirewallEvery = std::chrono::seconds(60);
inline constexpr auto kHostsEvery = std::chrono::seconds(30);
inline constexpr auto kWatchdogEvery = std::chrono::seconds(30);
inline constexpr auto kPortableEvery = std::chrono::seconds(60);
inline constexpr auto kDirectIPEvery = std::chrono::seconds(60);
inline constexpr auto kDownloadsEvery = std::chrono::seconds(15);
inline constexpr auto kBrowsersEvery = std::chrono::seconds(600);
inline constexpr auto kExtensionsEvery = std::chrono::seconds(1800);
inline constexpr auto kOtherSystemsEvery = std::chrono::seconds(21600);

// The schedule over one Host. It owns the State, which lives as long as
// this run of the agent.
class Scheduler final : public Guards {
 public:
  Scheduler(Host& h, Slots slots);
  explicit Scheduler(Host& h);

  void ApplyDNS() override;
  void RepairDNS() override;
  void Start() override;
  bool Pass() override;

  State& state() { return st_; }

 private:
  void healthCheck();
  void publish();

  Host& h_;
  State st_;
  Slots s_;
};

// The factory for the agent's Deps.guards.
std::unique_ptr<Guards> New(Host& h);

// ---- The schedule's own guards -------------------------------------------

// Points the system's DNS at the agent. periodic: the repair pass, which
// stops when the settings are intact and otherwise counts and reports the
// change.
void guardDNS(Host& h, bool periodic);

// Writes the watchdog's "alive" file and keeps the watchdog service in place.
void checkWatchdog(Host& h);
// "alive"'s text for t: UTC RFC 3339, whole seconds, "Z", no newline.
std::string aliveText(WallTime t);

// Reports a wall-clock change of more than 120 s since the last check.
void checkClock(Host& h, State& st);
// "+5m0s", "-1h29m0s": the signed duration rounded to whole minutes.
std::string roundDur(std::chrono::nanoseconds d);

}  // namespace vigrel::guards
