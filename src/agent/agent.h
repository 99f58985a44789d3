#pragma once
// The agent: the long-running half of the program. It answers DNS through
// the resolver, decides every name with the settings in force, records and
// reports blocks, keeps its signed policy in step with the account, judges
// hand edits of config.json, and publishes its state (status.json and the
// local status API). One main loop drives everything that is periodic.
//
// Locking: mu_ guards the configuration and everything the resolver's
// threads read (settings, profile, network, queue, issues, server time). It
// is held only while copying or changing that state and while saving
// config.json, never across a network request, the resolver or a system
// command, and never together with another lock of the agent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/account.h"
#include "agent/limiter.h"
#include "agent/loop.h"
#include "agent/status_file.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "dns/doh.h"
#include "dns/server.h"
#include "guards/host.h"
#include "intel/intel.h"
#include "localapi/localapi.h"
#include "platform/platform.h"
#include "records/block.h"
#include "records/updater.h"
#include "rules/rules.h"

namespace vigrel::agent {

// Run's answer after an update has been installed: the process must end so
// the service manager (or the console, with status 75) starts the new build.
extern const Error ErrUpdated;  // "updated; restarting"

// Issue names.
inline constexpr std::string_view kIssueLocalOnlyRefused = "local-only-refused";
inline constexpr std::string_view kIssuePolicyStale = "policy-stale";
inline constexpr std::string_view kIssueClockSkew = "clock-skew";

struct Options {
  std::filesystem::path dir;        // configuration directory
  std::vector<std::string> listen;  // host:port addresses to answer DNS on
  bool system_dns = false;          // keep the system's DNS pointed at the agent
  bool guards = false;              // run the tamper guards
  bool router = false;              // answer private-network clients
  std::string version;
  std::vector<dns::Upstream> upstreams;  // empty: the default upstreams
  std::string local_api;                 // "off": none; empty: 127.0.0.1:47110
  // Testing: further roots and pins accepted for the upstreams.
  dns::DoHOptions doh;
  // Testing: the main loop's tick period.
  std::chrono::milliseconds tick{10'000};
  // Testing: the period of policy syncs, heartbeats and flushes in place of
  // the policy's and the built-in one (zero: those).
  std::chrono::seconds period{0};
};

class Agent;

// The guardian's side of the agent. Attach runs at start-up before any
// listener: it may wrap the decision (Agent::WrapDecision) and the server's
// block callback and set the server's allowed-lookup callback.
class GuardianLink {
 public:
  virtual ~GuardianLink() = default;
  virtual void Attach(dns::Server& srv) = 0;
  // The signed guardian policy of a policy answer (none when absent).
  virtual void Accept(const std::optional<trust::Envelope>& env, bool from_sync) = 0;
  // The guardian task; returns once stop is requested.
  virtual void Loop(std::stop_token stop) = 0;
  // Sends counted minutes (every 60 s and at shutdown).
  virtual void FlushUsage() = 0;
};

// What the agent takes from its surroundings; tests replace any of it.
struct Deps {
  Clock* clock = nullptr;                  // SystemClock() when null
  platform::SystemDNS* system_dns = nullptr;  // platform::Native() when null
  platform::Machine* machine = nullptr;
  dns::ExchangerFactory make_exchanger;    // unset: encrypted DNS to the upstreams
  account::Transport transport;            // connection seams of the account client
  records::TickFactory ticks;                       // unset: real ticks
  platform::Platform* platform = nullptr;  // what the guards reach; platform::Native() when null
  // Made by New once the agent is built (unset: none), the updater first;
  // attached by Run.
  std::function<std::unique_ptr<records::Updater>(guards::Host&)> updater;
  guards::GuardsFactory guards;
  std::function<std::unique_ptr<GuardianLink>(Agent&)> guardian;
};

// The decision for a host once its threat category is known: the step the
// guardian wraps.
using DecideKnownFn = std::function<dns::Decision(std::string_view host, std::string_view known)>;

class Agent final : public localapi::Source {
 public:
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until stop is requested (no error), an update was installed
  // (ErrUpdated) or no DNS listener is left (its error).
  vigrel::Status Run(std::stop_token stop);

  // Local status source (the page and the tray).
  localapi::Status GetStatus() override;
  std::vector<localapi::Entry> History(int n) override;
  Result<std::string> SendReport(const localapi::Report& r) override;

  // Raises a finding (category "tamper" or "bypass", host its subject).
  void Event(std::string_view category, std::string_view host, std::string_view reason);

  // Re-reads the configuration soon, on the main loop (SIGHUP): one early
  // tick.
  void Reload();

  // Replaces the decision with wrap(previous). Start-up only (GuardianLink::Attach).
  void WrapDecision(const std::function<DecideKnownFn(DecideKnownFn)>& wrap);

  // ---- Operations of the agent's own parts, public for their tests ------

  // Settings and decisions (any thread).
  bool localOnly();
  rules::Settings settings();
  std::shared_ptr<const rules::Settings> settingsPtr();
  bool feature(std::string_view name);
  std::shared_ptr<const rules::Profile> profile();
  dns::Decision decide(std::string_view host);
  rules::Verdict classify(std::string_view host, const rules::Profile& profile);
  // The threat category of host ("" for local and essential names, which
  // are never looked up); waits at most the threat client's limit.
  std::string threatCategory(std::string_view host);
  rules::Verdict classifyKnown(std::string_view host, std::string_view known, const rules::Profile& profile);
  // The ordinary decision with the threat category known.
  dns::Decision decideKnown(std::string_view host, std::string_view known);
  // The resolver's decision callback: threat lookups without blocking.
  std::optional<dns::Decision> decideAsync(std::string_view host, dns::DecideLater& later);
  WallTime now();
  void setIssue(std::string_view name, bool on);
  std::vector<std::string> issues();
  dns::Network networkDNS();
  void refreshNetwork();
  void watchUser();
  void refreshBundle(std::stop_token stop);

  // Block records and the event queue.
  void record(const Block& b);
  void enqueue(bool urgent, const Block& b);
  void flush();
  void flushSoon();
  std::size_t queued();
  std::vector<account::Event> queueCopy();

  // Account.
  account::Client client();
  void sync();
  void acceptPolicy(const account::PolicyResponse& resp);
  void heartbeat(std::string_view state);
  void reloadConfig();
  std::chrono::seconds interval();
  std::chrono::seconds heartbeatEvery();
  void checkSkew(WallTime server);

  // Status.
  void writeStatus(std::string_view problem);

  // Pacing of guard checks and repeated findings (main loop only).
  bool every(const std::string& key, std::chrono::nanoseconds period);
  bool once(const std::string& key, std::chrono::nanoseconds period);

  // Copies for tests and the guards.
  config::Config configCopy();
  std::optional<config::Policy> policyCopy();
  std::string cfgHash();
  const Options& options() const { return opt_; }
  const std::filesystem::path& dir() const { return opt_.dir; }
  Clock& clock() const { return *clock_; }
  dns::Server* server() const { return srv_.get(); }
  std::vector<std::string> listening();
  void addTamper();
  // The agent as the guards see it.
  guards::Host& guardsHost();

 private:
  friend class GuardsHost;
  friend Result<std::unique_ptr<Agent>> New(Options opt, Deps deps);
  Agent(Options opt, Deps deps);

  // Under mu_.
  void refreshSettingsLocked();
  void ensureHashKeyLocked();
  Status saveLocked(config::Config::Backup backup = config::Config::Backup::Keep);
  bool connectedLocked() const { return !cfg_.token.empty() && !cfg_.local_only; }

  void recordWith(const Block& b, bool wake);
  void pinFailureAccount();
  void forgetAccount();
  void runTick(LoopTimers& t, bool& updated);
  void syncIntelToken();

  struct Tasks;

  Options opt_;
  Clock* clock_;
  platform::SystemDNS* system_dns_;
  platform::Machine* machine_;
  Deps deps_;

  std::mutex mu_;
  config::Config cfg_;
  std::optional<config::Policy> policy_;
  std::string cfg_hash_;
  std::deque<account::Event> queue_;
  std::set<std::string, std::less<>> issues_;
  std::shared_ptr<const dns::Network> network_;
  std::int64_t tamper_ = 0;
  std::string user_;
  // The server's time carried on the monotonic clock: server time minus the
  // monotonic reading at its arrival, in ns. Read on every query without a
  // lock; written under mu_.
  std::atomic<bool> have_server_time_{false};
  std::atomic<std::int64_t> server_offset_ns_{0};
  std::shared_ptr<const rules::Settings> settings_;
  std::shared_ptr<const rules::Profile> profile_;
  std::string intel_token_;  // what the threat client was last given
  std::atomic<bool> token_changed_{true};  // cfg_.token may differ from intel_token_
  DecideKnownFn decide_known_;

  Limiter limiter_;
  Mailbox mailbox_;
  std::unique_ptr<intel::Client> intel_;
  std::unique_ptr<dns::Server> srv_;
  std::unique_ptr<guards::Host> host_;
  std::unique_ptr<records::Updater> updater_;
  std::unique_ptr<guards::Guards> guards_;
  std::unique_ptr<GuardianLink> guardian_;
  std::unique_ptr<DeadlineThread> deadlines_;
  std::unique_ptr<Tasks> tasks_;
  WallTime started_{};
  std::vector<std::string> listen_;
  std::string local_api_problem_;  // under mu_: why the status page is not served
  std::atomic<bool> flushing_{false};
  std::mutex pin_mu_;
  std::optional<MonoTime> last_pin_event_;
  guards::HeartbeatFields guard_fields_;  // under mu_
  guards::Host::AnswerObserver on_answer_;  // set before Run

  // Main loop only.
  std::map<std::string, MonoTime> last_;
  std::map<std::string, MonoTime> reported_;
};

// Builds the agent from the configuration in opt.dir. Starts nothing.
Result<std::unique_ptr<Agent>> New(Options opt, Deps deps = {});

// The last heartbeat, sent when the program is removed. Errors are ignored.
void Goodbye(const std::filesystem::path& dir, std::string_view version,
             const account::Transport& transport = {});

}  // namespace vigrel::agent
