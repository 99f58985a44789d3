#pragma once
// The agent: the long-running half of the program. It answers DNS through
// the resolver, decides every name with the settings in force, records and
// reports blocks, keeps its signed policy in step with the account, judges
// hand edits of config.json, and publishes its state (status.json and the
// local status API). One main loop drives everything that is periodic.
//
// Locking: the resolver's threads take no lock of the agent's: each query
// reads the published Snapshot (agent/snapshot.h). mu_ guards the
// configuration and the state the snapshot is made from; every change of
// that state is a Change, which publishes a new snapshot before it lets go
// of mu_. mu_ is held only while copying or changing state, never across a
// file write, a network request, the resolver or a system command, and never
// together with another lock of the agent: config.json is written after mu_
// is released, in order, under file_mu_ (which queries never take). The
// event queue has a lock of its own.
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
#include "agent/snapshot.h"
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
#include "records/delivery.h"
#include "records/updater.h"
#include "records/writer.h"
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
  // Testing: further roots and pins accepted for the upstreams. Its
  // socket mark also marks the plain DNS to the network's servers.
  dns::DoHOptions doh;
  // Testing: the main loop's tick period.
  std::chrono::milliseconds tick{10'000};
  // Testing: the period of policy syncs, heartbeats and flushes in place of
  // the policy's and the built-in one (zero: those).
  std::chrono::seconds period{0};
  // Testing: the period of every guard's gate and of the system-DNS check
  // in place of their own (zero: those).
  std::chrono::milliseconds guard_period{0};
  // Testing: the agent counts as started this much earlier (the guards'
  // quiet time after start).
  std::chrono::seconds head_start{0};
  // Testing: how long the agent runs before a fresh update counts as
  // healthy, before its first update check, and between update checks
  // (zero: the guards' own periods).
  std::chrono::seconds health_after{0};
  std::chrono::seconds update_after{0};
  std::chrono::seconds update_every{0};
};

class Agent;

// The guardian's side of the agent. Its decision and its place in the query
// chain are the pipeline's (agent/pipeline.cpp); the policy in force is part
// of the snapshot.
class GuardianLink {
 public:
  virtual ~GuardianLink() = default;
  // At start-up, before any listener: puts the saved policy in force; srv's
  // answer cache is cleared whenever a change is visible to lookups.
  virtual void Attach(dns::Server& srv) = 0;
  // Counts a minute of use for an allowed lookup (resolver threads).
  virtual void MarkUsage(std::string_view host, const Snapshot& snap) = 0;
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
  // Runs one DNS listener until stop (unset: the server's own Serve); tests
  // end one to see the agent follow.
  std::function<vigrel::Status(dns::Server&, std::stop_token, const std::string& address)> serve;
};

class Agent final : public localapi::Source {
 public:
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until stop is requested (no error), an update was installed
  // (ErrUpdated) or no DNS listener is left (its error).
  vigrel::Status Run(std::stop_token stop);

  // Local status source (the page and the tray).
  localapi::StatusInfo GetStatus() override;
  std::vector<localapi::Entry> History(int n) override;
  Result<std::string> SendReport(const localapi::Report& r) override;

  // Raises a finding (category "tamper" or "bypass", host its subject).
  void Event(std::string_view category, std::string_view host, std::string_view reason);

  // Re-reads the configuration soon, on the main loop (SIGHUP): one early
  // tick.
  void Reload();

  // The state every query reads (any thread, no lock).
  std::shared_ptr<const Snapshot> snapshot() const { return snap_.Load(); }
  // Puts a guardian policy in force (GuardianLink; null: none).
  void setGuardianPolicy(std::shared_ptr<const guardian::Policy> policy);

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
  // The query chain's decision with the threat category known.
  dns::Decision decideKnown(std::string_view host, std::string_view known);
  // The query chain's decision: threat lookups without blocking.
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
  // Returns once every record so far is in the local history (the writer
  // thread has caught up).
  void waitWrites();
  std::size_t queued();
  std::vector<account::Event> queueCopy();
  // What became of the history line numbered seq (0: not known).
  records::Delivery::State delivery(std::int64_t seq);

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
  class Change;

  // The query chain the DNS server is made with (pipeline.cpp).
  dns::Hooks pipeline();
  dns::Decision decideWith(std::shared_ptr<const Snapshot> snap, std::string_view host, std::string_view known);
  void recordLookup(const Block& b);

  // Under mu_.
  void refreshSettingsLocked();
  void ensureHashKeyLocked();
  // Asks for config.json to be written once mu_ is released (Change does);
  // Replace makes the backup the new bytes as well.
  void saveLocked(config::Config::Backup backup = config::Config::Backup::Keep) {
    save_wanted_ = true;
    if (backup == config::Config::Backup::Replace) save_backup_ = backup;
  }
  void publishLocked();
  // Writes config.json if a change asked for it; never under mu_.
  Status writeConfig();

  void recordWith(const Block& b, bool wake);
  void pinFailureAccount();
  void forgetAccount();
  void runTick(LoopTimers& t, bool& updated);
  void clearQueue();
  // Numbers queued events after every one the history holds; what an earlier
  // run left queued was lost with it and is marked unsent.
  void startDelivery();
  void saveDelivery();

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
  std::set<std::string, std::less<>> issues_;
  std::shared_ptr<const dns::Network> network_;
  std::int64_t tamper_ = 0;
  std::string user_;
  std::shared_ptr<const rules::Settings> settings_;
  std::shared_ptr<const rules::Profile> profile_;
  std::shared_ptr<const guardian::Policy> guardian_policy_;
  bool save_wanted_ = false;
  config::Config::Backup save_backup_ = config::Config::Backup::Keep;
  // The threat client's account as last asked for, numbered so that two
  // changes racing to tell it cannot leave the older one in place.
  std::string intel_api_, intel_token_;
  std::uint64_t intel_seq_ = 0;
  SnapshotCell snap_;

  // Orders config.json writes and the reload's look at the file; taken
  // before mu_ (never while holding it) and never by a query.
  std::recursive_mutex file_mu_;
  std::mutex intel_mu_;  // orders what the threat client is told
  std::uint64_t intel_told_ = 0;

  // A queued event and its number in the history.
  struct Queued {
    account::Event event;
    std::int64_t seq = 0;
  };
  std::mutex queue_mu_;
  std::deque<Queued> queue_;
  // What became of queued events (under queue_mu_), and the next number.
  records::Delivery delivery_;
  std::int64_t next_seq_ = 1;
  // Orders writes of delivery.json (main loop; never taken by a query).
  std::mutex delivery_file_mu_;

  // The server's time carried on the monotonic clock: server time minus the
  // monotonic reading at its arrival, in ns. Read on every query without a
  // lock; written under mu_.
  std::atomic<bool> have_server_time_{false};
  std::atomic<std::int64_t> server_offset_ns_{0};

  Limiter limiter_;
  // History lines leave the resolver's threads through this (started with
  // the agent, drained when it is destroyed).
  std::unique_ptr<records::Writer> writer_;
  Mailbox mailbox_;
  std::unique_ptr<intel::Client> intel_;
  std::unique_ptr<dns::Server> srv_;
  std::unique_ptr<guards::Host> host_;
  std::unique_ptr<records::Updater> updater_;
  std::stop_token run_stop_;  // Run's, for the guards' long work
  std::unique_ptr<guards::Guards> guards_;
  std::unique_ptr<GuardianLink> guardian_;
  std::unique_ptr<DeadlineThread> deadlines_;
  std::unique_ptr<Tasks> tasks_;
  WallTime started_{};
  MonoTime started_mono_{};
  std::vector<std::string> listen_;
  std::string local_api_problem_;  // under mu_: why the status page is not served
  std::atomic<bool> flushing_{false};
  std::mutex pin_mu_;
  std::optional<MonoTime> last_pin_event_;
  guards::HeartbeatFields guard_fields_;  // under mu_
  guards::Host::AnswerObserver on_answer_;  // set before Run

  // Main loop only.
  bool restore_failing_ = false;  // config.json could not be put back
  std::map<std::string, MonoTime> last_;
  std::map<std::string, MonoTime> reported_;
};

// A change of the state the snapshot is made from: holds mu_ for its scope.
// When it ends, the new snapshot is published, mu_ is released, and only
// then is config.json written (when the change asked for it) and the threat
// client told of a new account address or token.
class Agent::Change {
 public:
  // written, when given, receives the outcome of the config.json write.
  explicit Change(Agent& a, Status* written = nullptr) : a_(a), l_(a.mu_), written_(written) {}
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  Agent& a_;
  std::unique_lock<std::mutex> l_;
  Status* written_;
};

// Builds the agent from the configuration in opt.dir. Starts nothing.
Result<std::unique_ptr<Agent>> New(Options opt, Deps deps = {});

// The last heartbeat, sent when the program is removed. Errors are ignored.
void Goodbye(const std::filesystem::path& dir, std::string_view version,
             const account::Transport& transport = {});

}  // namespace vigrel::agent
