/*
 * Lets a guard run in memory and shows afterwards what it did. A test sets the public fields of
 * FakeHost, passes the host to a guard and then reads the journal, findings and counters. The
 * guard reaches the platform through the host, where most fakes write a line of text to the shared
 * Journal and return the answer the test has set. Time moves when the test moves the clock, which
 * also decides when every() and once() let a call through. Log output takes a separate,
 * process-wide route, so a LogLines must exist before the call whose lines are to be counted.
 */
#pragma once
// A made-up agent and machine for the guards' tests: a fake clock, the
// agent's gates over it, findings and log lines collected, and a platform
// whose every call lands in one journal, in order. Guards that need more
// of the machine extend the fakes here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "guards/host.h"
#include "platform/linux/browsers_linux.h"
#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace vigrel::guards::testing {

// One list for all fakes makes the order between them testable, such as a repair before a query.
// Tests compare these texts exactly, so changing a format here breaks them.
struct Journal {
  std::vector<std::string> calls;
  void add(std::string c) { calls.push_back(std::move(c)); }
  // Calls beginning with prefix, in order.
  std::vector<std::string> with(std::string_view prefix) const {
    // A match counts at the start of the text alone, and it is no word match: "start 1" would also
    // find "start 10".
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

// Records the command with its arguments joined by spaces and runs nothing. An argument that
// contains a space looks like two in the journal. The answer is a default RunResult.
class FakeRunner : public platform::Runner {
 public:
  explicit FakeRunner(Journal& j) : j_(j) {}
  platform::RunResult Run(const std::string& name, const std::vector<std::string>& args) override {
    std::string c = "run " + name;
    for (const auto& a : args) c += " " + a;
    j_.add(c);
    return {};
  }

 private:
  Journal& j_;
};

// Calls never change the preset state: a stopped service still answers as stopped after
// StartService. A test that needs the change has to set it.
class FakeServices : public platform::Services {
 public:
  explicit FakeServices(Journal& j) : j_(j) {}
  std::map<int, std::uint32_t> state;  // kind -> state; absent: the query fails
  platform::RepairResult repair;       // what RepairService answers
  // The keys are the journal texts without the path, so Install is looked up as "install 1"
  // although its journal line also names the program.
  std::map<std::string, Status> fail;  // "harden", "start 1" ... -> error
  Status Install(platform::ServiceKind k, const std::filesystem::path& exe, const std::vector<std::string>&) override {
    j_.add("install " + std::to_string(k) + " " + exe.string());
    return failed("install " + std::to_string(k));
  }
  Status Remove(platform::ServiceKind k) override {
    j_.add("remove " + std::to_string(k));
    return Ok();
  }
  Result<std::uint32_t> Query(platform::ServiceKind k) override {
    j_.add("query " + std::to_string(k));
    auto it = state.find(k);
    if (it == state.end()) return Failf("no such service");
    return it->second;
  }
  Status StartService(platform::ServiceKind k) override {
    j_.add("start " + std::to_string(k));
    return failed("start " + std::to_string(k));
  }
  void StopService(platform::ServiceKind k) override { j_.add("stop " + std::to_string(k)); }
  platform::RepairResult RepairService(platform::ServiceKind k, const std::filesystem::path& exe) override {
    j_.add("repair " + std::to_string(k) + " " + exe.string());
    return repair;
  }
  // Not journaled, so asking for the status doesn't disturb a comparison of the whole journal.
  std::string ServiceStatus() override { return "active"; }
  Status Harden() override {
    j_.add("harden");
    return failed("harden");
  }
  Status Unharden() override {
    j_.add("unharden");
    return failed("unharden");
  }
  // Gives the error set for this call, or Ok when the test named none.
  Status failed(const std::string& what) {
    auto it = fail.find(what);
    return it == fail.end() ? Ok() : it->second;
  }

 private:
  Journal& j_;
};

class FakeDNS : public platform::SystemDNS {
 public:
  explicit FakeDNS(Journal& j) : j_(j) {}
  // ApplyDNS doesn't set this. Until the test does, each check finds the settings changed again.
  bool applied = false;
  platform::ApplyResult apply;
  bool echo_previous = true;  // an empty apply.record hands back previous
  platform::Network net;
  platform::ApplyResult ApplyDNS(const std::string& previous) override {
    j_.add("apply-dns " + previous);
    // Works on a copy, so the echo doesn't stick in the preset answer. With previous {"a":1} and
    // an empty record the caller gets {"a":1} back, as if nothing new had to be remembered.
    platform::ApplyResult r = apply;
    if (r.record.empty() && echo_previous) r.record = previous;
    return r;
  }
  bool DNSApplied() override {
    j_.add("dns-applied");
    return applied;
  }
  Status RestoreDNS(const std::string& previous) override {
    j_.add("restore-dns " + previous);
    return Ok();
  }
  platform::Network NetworkDNS() override { return net; }

 private:
  Journal& j_;
};

class FakeTray : public platform::Tray {
 public:
  Status InstallTray(const std::filesystem::path&) override { return Ok(); }
  void RemoveTray() override {}
};

// Describes an elevated agent with nobody at the console and no user homes, so guards that walk
// the homes find nothing to do.
class FakeMachine : public platform::Machine {
 public:
  std::string ConsoleUser() override { return ""; }
  bool Elevated() override { return true; }
  std::string HostName() override { return "test-host"; }
  Status RemoveAfterExit(const std::filesystem::path&) override { return Ok(); }
  Status EnsureConfigDir(const std::filesystem::path&) override { return Ok(); }
  Status RestrictConfigDir(const std::filesystem::path&) override { return Ok(); }
  std::vector<std::filesystem::path> UserHomes() override { return {}; }
};

class FakeFirewall : public platform::Firewall {
 public:
  explicit FakeFirewall(Journal& j) : j_(j) {}
  Status apply_result;
  bool active = false;
  Status Apply(const platform::RuleOptions& o) override {
    // The options follow in a fixed order whatever the caller set first: block_dot with force_dns
    // gives "firewall-apply dot dns".
    j_.add(std::string("firewall-apply") + (o.block_dot ? " dot" : "") + (o.block_doh ? " doh" : "") +
           (o.force_dns ? " dns" : "") + (o.captive ? " captive" : ""));
    last = o;
    return apply_result;
  }
  platform::RuleOptions last;  // what Apply got last
  // The answer is the preset one and doesn't depend on the rules asked about or on an earlier
  // Apply.
  bool Active(const platform::RuleOptions& o) override {
    // The mark is left out when captive is set too, so the journal tells a check of the full DNS
    // rules from one made in captive mode.
    j_.add(std::string("firewall-active") + (o.force_dns && !o.captive ? " dns" : ""));
    return active;
  }
  Status Remove() override {
    j_.add("firewall-remove");
    return Ok();
  }

 private:
  Journal& j_;
};

// Real files (in the tests' own folders); CopyFile is journaled instead
// and can be made to fail.
class FakeFiles : public platform::Files {
 public:
  explicit FakeFiles(Journal& j) : j_(j) {}
  Status copy_result;
  Result<platform::FileFacts> Inspect(const std::filesystem::path& p) override { return real_.Inspect(p); }
  Result<std::string> ReadBounded(const std::filesystem::path& p, std::size_t limit) override {
    return real_.ReadBounded(p, limit);
  }
  Status CreateExclusive(const std::filesystem::path& p, std::string_view data, bool executable) override {
    return real_.CreateExclusive(p, data, executable);
  }
  Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.Replace(from, to);
  }
  // No bytes are copied even when the answer is Ok, so the target file doesn't appear unless the
  // test creates it.
  Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst) override {
    j_.add("copy " + src.string() + " " + dst.string());
    return copy_result;
  }

 private:
  Journal& j_;
  platform::linux_os::LinuxFiles real_;
};

// The users' Downloads folders below a root the test picks (real files).
class RootedDownloads : public platform::Downloads {
 public:
  // Replaces the whole object, so call it before the first scan.
  void SetRoot(const std::filesystem::path& root) { real_.emplace(root); }
  std::vector<platform::DownloadDir> Folders() override { return real_->Folders(); }
  Result<std::unique_ptr<platform::OpenedFolder>> OpenFolder(const platform::DownloadDir& d) override {
    return real_->OpenFolder(d);
  }
  Result<std::unique_ptr<platform::QuarantineFolder>> OpenQuarantine(const std::filesystem::path& p) override {
    return real_->OpenQuarantine(p);
  }

 private:
  // Starts out filled rather than empty, so the calls above can use it without a check even if the
  // test never sets a root.
  std::optional<platform::linux_os::LinuxDownloads> real_{std::in_place, "/nonexistent"};
};

// Connections the test lists.
class ListedConnections : public platform::Connections {
 public:
  // Starts as a successful, empty list. Assigning an error instead makes the listing fail.
  Result<std::vector<platform::Conn>> listed = std::vector<platform::Conn>{};
  std::int64_t own_pid = 4242;
  // Counted here instead of journaled, so a test can prove that no listing took place.
  int calls = 0;
  Result<std::vector<platform::Conn>> Outbound() override {
    ++calls;
    return listed;
  }
  std::int64_t OwnPID() override { return own_pid; }
};

// The order of members matters. The journal comes first because the fakes take a reference to it,
// and the platform comes last because it is built from all of them.
struct FakePlatform {
  Journal journal;
  FakeRunner runner{journal};
  FakeServices services{journal};
  FakeDNS dns{journal};
  FakeTray tray;
  FakeMachine machine;
  FakeFirewall firewall{journal};
  FakeFiles files{journal};
  // Browser guards' tests bring their own (FakeHost::other); these see nothing.
  platform::linux_os::LinuxPolicyStore policies{"/nonexistent"};
  platform::linux_os::LinuxBrowserInstalls browsers{"/nonexistent"};
  platform::linux_os::LinuxBrowserProcesses browser_procs{"/nonexistent"};
  RootedDownloads downloads;
  ListedConnections connections;
  // The one runner fills both runner places, so commands from either end up in the same journal.
  platform::Platform platform{runner,   runner,   services,      dns,       tray,       machine, firewall,
                              files,    policies, browsers,      browser_procs, downloads, connections};
};

// Not part of FakePlatform: a test makes one on the host's journal and points FakeHost::upd at it.
// Without that, updater() returns null.
class FakeUpdater : public records::Updater {
 public:
  explicit FakeUpdater(Journal& j) : j_(j) {}
  bool healthy = false;
  bool installed = false;
  void Started(const std::filesystem::path&, std::string_view) override {}
  bool Healthy(const std::filesystem::path& dir, std::string_view version, const std::filesystem::path& exe) override {
    j_.add("healthy " + dir.string() + " " + std::string(version) + " " + exe.string());
    return healthy;
  }
  bool CheckUpdate() override {
    j_.add("check-update");
    return installed;
  }

 private:
  Journal& j_;
};

struct Finding {
  std::string category, host, reason;
  // Allows whole findings, and vectors of them, to be compared with EXPECT_EQ.
  bool operator==(const Finding&) const = default;
};

class FakeHost : public Host {
 public:
  FakeHost() {
    opt.dir = "/nonexistent-config";
    opt.system_dns = true;
    opt.guards = true;
    opt.version = "9.9.9+test";
    opt.install_path = "/opt/vigrel/lumivale-vigrel";
    opt.watchdog_path = "/opt/vigrel/lumivale-vigrel-watchdog";
    opt.hosts_path = "/nonexistent-hosts";
    // The agent starts at the clock's initial time, so uptime begins at zero. Since uptime is
    // taken from the wall clock, a later SetWall changes it too.
    start = clk.Now();
  }

  // ---- what the tests set
  FakeClock clk;
  HostOptions opt;
  WallTime start;
  FakePlatform fp;
  // The transparent comparison lets feature() search with a string_view without building a string.
  std::map<std::string, bool, std::less<>> features;  // absent: on
  std::string previous;          // previousDNS()
  Status store_result;           // storePreviousDNS's answer
  bool is_captive = false;
  dns::Server::Health health;
  // Probes fail until a test says otherwise.
  Status probe_result = Failf("probe failed");
  std::vector<std::string> captive_servers;  // what setCaptive got last
  dns::Network network;
  records::Updater* upd = nullptr;
  rules::Settings settings;             // what snapshot() hands out
  platform::Platform* other = nullptr;  // used instead of fp.platform when set

  // ---- what the tests read
  std::vector<Finding> events;
  std::map<std::string, bool> issues;
  int tampers = 0;
  int network_refreshes = 0;
  int stores = 0;
  int probes = 0;
  HeartbeatFields heartbeat_fields;
  std::vector<std::string> heartbeats;  // the state of each heartbeat sent at once
  account::Client account;              // what client() hands out

  // Here host is the second field of a finding, such as "clock" or "watchdog", not the machine.
  std::vector<Finding> EventsFor(std::string_view host) const {
    std::vector<Finding> out;
    for (const auto& e : events)
      if (e.host == host) out.push_back(e);
    return out;
  }

  // ---- Host
  void Event(std::string_view category, std::string_view host, std::string_view reason) override {
    std::lock_guard l(mu_);
    events.push_back({std::string(category), std::string(host), std::string(reason)});
  }
  void setIssue(std::string_view name, bool on) override {
    std::lock_guard l(mu_);
    // Turning an issue off leaves an entry with false, so a missing name means it was never set at
    // all.
    issues[std::string(name)] = on;
  }
  bool feature(std::string_view name) override {
    auto it = features.find(name);
    return it == features.end() || it->second;
  }
  // every() and once() follow the same rule but keep separate tables, so the same key in one
  // doesn't block the other.
  bool every(const std::string& key, std::chrono::nanoseconds period) override {
    return gate(last_, key, period);
  }
  bool once(const std::string& key, std::chrono::nanoseconds period) override {
    return gate(reported_, key, period);
  }
  WallTime now() override { return clk.Now(); }
  Clock& clock() override { return clk; }
  WallTime started() override { return start; }
  std::chrono::nanoseconds uptime() override { return clk.Now() - start; }
  const HostOptions& options() override { return opt; }
  platform::Platform& platform() override { return other ? *other : fp.platform; }
  std::string previousDNS() override { return previous; }
  Status storePreviousDNS(const std::string& record) override {
    // Counted before the outcome is known, so a failed save is included.
    ++stores;
    fp.journal.add("store-dns " + record);
    // The stored record changes on success alone, as with a real save; after an error
    // previousDNS() still gives the old one.
    if (store_result) previous = record;
    return store_result;
  }
  void addTamper() override { ++tampers; }
  void refreshNetwork() override { ++network_refreshes; }
  View snapshot() override {
    // Each call makes new copies, so changing settings or network in the test doesn't alter a View
    // handed out earlier.
    View v;
    v.settings = std::make_shared<const rules::Settings>(settings);
    v.profile = std::make_shared<const rules::Profile>();
    v.network = std::make_shared<const dns::Network>(network);
    return v;
  }
  bool captive() override { return is_captive; }
  void setCaptive(std::vector<std::string> servers) override {
    std::string c = "set-captive";
    for (const auto& s : servers) c += " " + s;
    fp.journal.add(c);
    // An empty list ends captive mode. This must be read before the list is moved from in the next
    // line.
    is_captive = !servers.empty();
    captive_servers = std::move(servers);
  }
  dns::Server::Health upstreamHealth() override { return health; }
  Status probeUpstream() override {
    ++probes;
    fp.journal.add("probe");
    return probe_result;
  }
  // Keeps the callback so that a test can call observer itself and play the part of an answered
  // DNS query.
  void observeAnswers(AnswerObserver fn) override { observer = std::move(fn); }
  void setHeartbeatFields(const HeartbeatFields& f) override { heartbeat_fields = f; }
  void heartbeat(std::string_view state) override { heartbeats.emplace_back(state); }
  account::Client client() override { return account; }
  records::Updater* updater() override { return upd; }

  AnswerObserver observer;

 private:
  // The first call for a key passes. A refused call doesn't restart the period: with six hours,
  // passing at 0 and refused at 5, it passes again at exactly 6. Monotonic time is used, so
  // setting the wall clock can't open a gate.
  bool gate(std::map<std::string, MonoTime>& table, const std::string& key, std::chrono::nanoseconds period) {
    MonoTime n = clk.Mono();
    auto it = table.find(key);
    if (it != table.end() && n - it->second < period) return false;
    table[key] = n;
    return true;
  }
  std::mutex mu_;
  std::map<std::string, MonoTime> last_;
  std::map<std::string, MonoTime> reported_;
};

// Collects log lines for a test (and keeps them off standard error).
class LogLines {
 public:
  LogLines() {
    log::SetStderr(false);
    // The sink is global and points to this object, so keep one LogLines at a time; a second would
    // take over the lines of the first.
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() {
    // The sink has to go before the members do, or a later log line would be written into a
    // destroyed object.
    log::SetSink({});
    log::SetStderr(true);
  }
  // Lines containing part.
  int Count(std::string_view part) {
    std::lock_guard l(mu_);
    int n = 0;
    // Adds one for each line that matches, even if the text occurs twice in it.
    for (const auto& s : lines_) n += s.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vigrel::guards::testing
