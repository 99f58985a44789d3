#pragma once
// What a tamper guard may do, and what the agent asks of the guards.
//
// Guards never see the agent itself: they get a Host, a narrow view the
// agent implements (src/agent/guards_host.cpp). Everything a guard needs
// from the agent goes through it, so a guard is tested with a small fake
// Host and the agent can change inside without touching the guards.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "core/clock.h"
#include "core/error.h"
#include "dns/ip.h"
#include "dns/server.h"
#include "platform/platform.h"
#include "records/updater.h"
#include "rules/rules.h"

namespace vigrel::guards {

// The agent's options a guard may act on.
struct HostOptions {
  std::filesystem::path dir;  // configuration directory
  bool system_dns = false;    // the system's DNS is kept pointed at the agent
  bool guards = false;        // guards run at all
  bool router = false;        // answers the home network
  std::string version;        // the running version
  // The installed executables and the hosts file (the platform's paths).
  std::filesystem::path install_path;
  std::filesystem::path watchdog_path;
  std::filesystem::path hosts_path;
  // The bootstrap addresses of the agent's own encrypted DNS upstreams
  // (the firewall never blocks them where the agent is not exempt).
  std::vector<std::string> upstream_addrs;
  // How long the agent runs before a fresh update counts as healthy, before
  // the first update check, and between update checks (tests shorten them).
  std::chrono::seconds health_after{120};
  std::chrono::seconds update_after{600};
  std::chrono::seconds update_every{21600};
  // Testing: every other gate's period in place of its own (zero: those).
  std::chrono::milliseconds gate_period{0};
};

// The state in force, as one consistent reading: settings, the console
// user's profile, the network's own DNS and whether the device is in
// local-only mode. Never null members.
struct View {
  std::shared_ptr<const rules::Settings> settings;
  std::shared_ptr<const rules::Profile> profile;
  std::shared_ptr<const dns::Network> network;
  bool local_only = false;
};

// What the guards report in each heartbeat.
struct HeartbeatFields {
  bool firewall_on = false;   // the firewall rules are believed in place
  WallTime boot_start{};      // start of the current boot; zero: not read yet
};

// Every call from the guards' thread (the agent's main loop) unless noted.
class Host {
 public:
  virtual ~Host() = default;

  // A finding (category "tamper", "bypass" or "malware"; host a key naming
  // what was found; reason the text for the account). Any thread.
  virtual void Event(std::string_view category, std::string_view host, std::string_view reason) = 0;
  // Named issues shown in the status and sent in heartbeats. Any thread.
  virtual void setIssue(std::string_view name, bool on) = 0;
  // The policy's feature switch (true unless the policy turns it off).
  virtual bool feature(std::string_view name) = 0;
  // Schedule gates: true when key never answered true in this run or at
  // least period has passed since it last did (once: its own table, for
  // de-duplicating findings).
  virtual bool every(const std::string& key, std::chrono::nanoseconds period) = 0;
  virtual bool once(const std::string& key, std::chrono::nanoseconds period) = 0;

  // Time: the current wall time (corrected by the account's clock when
  // known), the agent's clock and when the agent started.
  virtual WallTime now() = 0;
  virtual Clock& clock() = 0;
  virtual WallTime started() = 0;
  // How long the agent has run, on the monotonic clock (a testing option
  // may count it as started earlier).
  virtual std::chrono::nanoseconds uptime() = 0;

  virtual const HostOptions& options() = 0;
  const std::filesystem::path& dir() { return options().dir; }
  virtual platform::Platform& platform() = 0;

  // The system's DNS record from before the agent took over (config.json's
  // "previousDns", JSON text; empty: none) and its replacement, saved at
  // once with the agent's record of its own config.json.
  virtual std::string previousDNS() = 0;
  virtual Status storePreviousDNS(const std::string& record) = 0;

  // Counts one tamper finding for the status.
  virtual void addTamper() = 0;
  // Reads the network's own DNS again (after the system DNS changed).
  virtual void refreshNetwork() = 0;
  // The state in force. Any thread.
  virtual View snapshot() = 0;

  // The DNS server: its captive-portal window, the health of its encrypted
  // upstreams and one probe of them. No server yet (before Run): not
  // captive, empty health, and the probe fails.
  virtual bool captive() = 0;
  virtual void setCaptive(std::vector<std::string> servers) = 0;
  virtual dns::Server::Health upstreamHealth() = 0;
  virtual Status probeUpstream() = 0;
  // Sees the addresses of every forwarded answer (resolver threads). Set
  // once, before the agent runs (from the guards' factory).
  using AnswerObserver = std::function<void(std::string_view host, std::span<const dns::IPAddr> addrs)>;
  virtual void observeAnswers(AnswerObserver fn) = 0;

  // What the next heartbeats report for the guards.
  virtual void setHeartbeatFields(const HeartbeatFields& f) = 0;
  // Sends a heartbeat now with this state ("safe-mode").
  virtual void heartbeat(std::string_view state) = 0;

  // A client for the account as configured now.
  virtual account::Client client() = 0;
  // The updater; null when the agent runs without one.
  virtual records::Updater* updater() = 0;
  // Requested once the agent is stopping: long work (a download) ends on it.
  virtual std::stop_token stopping() { return {}; }
};

// The guards as the agent's main loop drives them (all calls on its thread).
class Guards {
 public:
  virtual ~Guards() = default;
  // The first system-DNS pass at start-up (when the system_dns option is set).
  virtual void ApplyDNS() = 0;
  // The periodic system-DNS check, repairing what was changed.
  virtual void RepairDNS() = 0;
  // Once at start-up, after the first policy sync.
  virtual void Start() = 0;
  // One pass per tick; true when an update was installed and the agent
  // must stop so that the new build starts.
  virtual bool Pass() = 0;
};

using GuardsFactory = std::function<std::unique_ptr<Guards>(Host&)>;

}  // namespace vigrel::guards
