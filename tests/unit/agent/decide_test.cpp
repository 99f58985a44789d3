// Settings, the agent's clock, console users and decisions.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "core/files.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

// The keys of extra are applied last and replace whole top-level fields, so a "settings" entry
// there would displace the settings argument rather than merge with it. Signing comes after that,
// over the encoded text, so any later change to the document would no longer match its signature.
trust::Envelope SignedPolicy(const std::string& device, std::int64_t issued, Json settings, Json extra = Json::object()) {
  Json doc = {{"type", "policy"},       {"issuedAt", issued}, {"expiresAt", 0},
              {"deviceId", device},     {"deviceName", "Signed"}, {"settings", settings},
              {"interval", 300},        {"heartbeat", 300}};
  for (auto& [k, v] : extra.items()) doc[k] = v;
  return testsupport::Sign(EncodeJSON(doc));
}

// Each row gets its own directory and agent, and each source leaves its own mark: adult turns
// false only through the local settings, gambling only through the policy. Both true therefore
// means the defaults are in force.
TEST_F(AgentTest, SettingsPrecedence) {
  struct Case {
    const char* name;
    bool token, local_only, policy;
    bool adult, gambling;  // expected
    // Also expected. In the local-only row it is still false although the settings come from the
    // config, because features keep following the verified policy.
    bool firewall_feature;
  } cases[] = {
      {"defaults", false, false, false, true, true, true},
      {"policy", true, false, true, true, false, false},
      {"local-only wins over a verified policy", true, true, true, false, true, false},
      {"policy without token is never used", false, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    config::Config cfg;
    cfg.api = Account().URL();
    if (c.token) cfg.token = "tok";
    cfg.local_only = c.local_only;
    cfg.local_settings.adult = false;
    if (c.policy) {
      cfg.policy = SignedPolicy("", 1000, {{"gambling", false}}, {{"features", {{"firewall", false}}}});
    }
    ASSERT_TRUE(cfg.Save(d.path()));
    agent::Options o = Opts();
    o.dir = d.path();
    auto a = agent::New(o, MakeDeps());
    ASSERT_TRUE(a) << a.error().message();
    rules::Settings s = (*a)->settings();
    EXPECT_EQ(s.adult, c.adult);
    EXPECT_EQ(s.gambling, c.gambling);
    // The policy names only gambling and the local settings change only adult, so the other
    // categories must stay on whichever source wins.
    EXPECT_TRUE(s.vpn && s.phishing && s.malware && s.insecure);
    EXPECT_EQ((*a)->feature("firewall"), c.firewall_feature);
    EXPECT_TRUE((*a)->feature("downloadScan"));
  }
}

TEST_F(AgentTest, LocalOnlyWithoutReleaseIsRefusedAtStart) {
  config::Config cfg;
  cfg.api = Account().URL();
  cfg.device_id = "dev-x";
  cfg.local_only = true;
  cfg.local_settings.adult = false;
  // With a key already present, start has none to make and save; a newly saved key would change
  // the file hash compared below.
  cfg.hash_key = std::string(64, 'a');
  ASSERT_TRUE(cfg.Save(Dir()));
  std::string before = config::FileHash(Dir());
  Start();
  EXPECT_FALSE(agent->localOnly());
  EXPECT_TRUE(agent->settings().adult);
  EXPECT_EQ(agent->issues(), std::vector<std::string>{"local-only-refused"});
  EXPECT_EQ(logs.Count("local-only mode was set without the account's release; ignoring it"), 1);
  // Refused in memory only: the file is not rewritten.
  EXPECT_EQ(config::FileHash(Dir()), before);
  EXPECT_EQ(agent->cfgHash(), before);
}

TEST_F(AgentTest, HashKeyMadeOnceAndStoredPolicyChecked) {
  config::Config cfg;
  cfg.api = Account().URL();
  cfg.token = "tok";
  cfg.policy = SignedPolicy("", 1000, Json::object());
  // Moving every character one place left and padding the end keeps the length, so the signature
  // differs in content only.
  cfg.policy->sig = cfg.policy->sig.substr(1) + "A";  // broken
  ASSERT_TRUE(cfg.Save(Dir()));
  Start();
  EXPECT_EQ(logs.Count("stored policy does not verify; enforcing defaults"), 1);
  EXPECT_FALSE(agent->policyCopy());
  std::string key = agent->configCopy().hash_key;
  EXPECT_EQ(key.size(), 64u);
  // Start builds the new agent before assigning the member, so without this reset two agents would
  // share the directory. The second one can only know the same key if the first saved it.
  agent.reset();
  Start();
  EXPECT_EQ(agent->configCopy().hash_key, key);
}

TEST_F(AgentTest, NowFollowsServerTimeOnTheMonotonicClock) {
  Connect();
  Start();
  EXPECT_EQ(agent->now(), clock.Now());
  clock.SetWall(clock.Now() + hours(1));
  EXPECT_EQ(agent->now(), clock.Now());  // before any heartbeat: the system clock

  // The answer carries the server's time. From here now() is that time plus what the monotonic
  // clock has advanced since, so later wall clock jumps no longer show.
  agent->heartbeat("running");
  WallTime n1 = agent->now();
  // SetUp put the service's clock offset at zero, so its time is real time, while the fake wall
  // clock is an hour ahead.
  EXPECT_LT(std::chrono::abs(n1 - WallClock::now()), seconds(5));  // the server's time
  EXPECT_EQ(agent->issues(), std::vector<std::string>{"clock-skew"});  // local is an hour ahead
  clock.SetWall(clock.Now() + hours(5));
  EXPECT_EQ(agent->now(), n1);
  clock.Advance(seconds(10));
  EXPECT_EQ(agent->now(), n1 + seconds(10));

  // Answers without a usable server time leave clock and issue alone.
  for (Json body : {Json{{"ok", true}, {"error", ""}}, Json{{"ok", true}, {"error", ""}, {"serverTime", 1000}}}) {
    // The first body has no serverTime and the second has one that must be rejected; both must
    // leave the earlier time base standing.
    Account().Fault("/api/vigrel/heartbeat", {{"body", body}});
    agent->heartbeat("running");
    EXPECT_EQ(agent->now(), n1 + seconds(10));
    EXPECT_EQ(agent->issues(), std::vector<std::string>{"clock-skew"});
  }
  // A server that agrees with the local clock clears the issue.
  Account().Control({{"op", "clock"},
                     {"offset_ms", duration_cast<milliseconds>(clock.Now() - WallClock::now()).count()}});
  // The fake clock has moved 1 h + 5 h + 10 s, so the service's offset is about 21,610,000 ms and
  // the two times agree again.
  agent->heartbeat("running");
  EXPECT_TRUE(agent->issues().empty());
}

TEST_F(AgentTest, ConsoleUsersAtMostTwenty) {
  Connect();
  Start();
  // One name more than the list holds. The newcomer is dropped and no older entry is evicted,
  // which is why the last entry stays user20.
  for (int i = 1; i <= 21; ++i) {
    machine.SetUser("user" + std::to_string(i));
    agent->watchUser();
  }
  auto users = agent->configCopy().os_users;
  ASSERT_EQ(users.size(), 20u);
  EXPECT_EQ(users.back(), "user20");
  auto saved = config::Load(Dir());
  EXPECT_EQ(saved->os_users, users);
  // The agent's remembered hash has to move with its own saves, or it would no longer describe the
  // file on disk.
  EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));

  std::string hash = config::FileHash(Dir());
  // Switching between users already listed, or to no user at all, must not rewrite the config.
  for (const char* u : {"user3", "user4", "user3", "", "user4"}) {
    machine.SetUser(u);
    agent->watchUser();
  }
  EXPECT_EQ(config::FileHash(Dir()), hash);
}

TEST_F(AgentTest, ProfileFollowsAssignedConsoleUser) {
  Connect({{"settings",
            {{"profiles", {{{"id", "grown"}, {"name", "Grown-ups"}}, {{"id", "kid"}, {"name", "Kid"}}}},
             {"defaultProfile", "grown"}}},
           {"assignments", {{"alice", "kid"}}}});
  Start();
  // Brings in the policy that Connect registered. The console user is still empty and matches no
  // assignment, so defaultProfile applies.
  agent->sync();
  EXPECT_EQ(agent->profile()->id, "grown");
  machine.SetUser("alice");
  // The agent notices the new user in this call, so it must come before the profile is read.
  agent->watchUser();
  EXPECT_EQ(agent->profile()->id, "kid");
  EXPECT_EQ(agent->decide("example.org").profile->id, "kid");
}

TEST_F(AgentTest, ThreatLookupSkippedForLocalAndEssentialNames) {
  Connect();
  Account().Control({{"op", "intel"}, {"lookup", {{"bad-site.example", "phishing"}}}});
  Start();
  for (const char* host : {"printer.local", "lumivale.com", "x.fonts.gstatic.com", "localhost"}) {
    agent->decide(host);
  }
  EXPECT_TRUE(Requests("/api/vigrel/lookup").empty());
  // The control case: a name outside the skipped groups sends exactly one request, which shows
  // that the empty list above was not due to lookups being off.
  auto d = agent->decide("bad-site.example");
  EXPECT_FALSE(d.verdict.allow);
  EXPECT_EQ(d.verdict.category, "phishing");
  EXPECT_EQ(Requests("/api/vigrel/lookup").size(), 1u);
}

// The resolver's path: a slow lookup is decided later, without holding the
// caller, with what was known when the threat client's limit ran out.
class RecordingLater final : public dns::DecideLater {
 public:
  // The returned callback keeps a pointer to this object and may run on another thread, so the
  // object must outlive it and decisions is filled under mu.
  std::function<void(dns::Decision)> Defer() override {
    ++deferred;
    return [this](dns::Decision d) {
      std::lock_guard l(mu);
      decisions.push_back(std::move(d));
      cv.notify_all();
    };
  }
  // The predicate is tested before waiting, so a decision that arrived earlier still counts.
  // Returns false if fewer than n have come by the limit.
  bool WaitFor(std::size_t n, milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return decisions.size() >= n; });
  }
  int deferred = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<dns::Decision> decisions;
};

TEST_F(AgentTest, SlowThreatLookupDecidesAtTheLimit) {
  Connect();
  Account().Control({{"op", "intel"}, {"lookup", {{"slow-site.example", "malware"}}}});
  Account().Fault("/api/vigrel/lookup", {{"delay", 1.5}});
  Start();
  RecordingLater later;
  auto t0 = steady_clock::now();
  auto d = agent->decideAsync("slow-site.example", later);
  // An empty result means the decision was deferred and will come through the callback.
  EXPECT_FALSE(d);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(300));
  ASSERT_TRUE(later.WaitFor(1, seconds(3)));
  auto waited = steady_clock::now() - t0;
  EXPECT_GE(waited, milliseconds(700));
  // With no answer by the limit the name is allowed, although the service lists it as malware.
  EXPECT_TRUE(later.decisions[0].verdict.allow);
  // The late answer never decides twice, and serves the next lookup.
  std::this_thread::sleep_for(milliseconds(1000));
  // The decision came at least 700 ms after t0, so with the one-second sleep at least 1.7 s have
  // passed, beyond the 1.5 s delay of the lookup. The late answer is in by now and must not have
  // called back again.
  EXPECT_EQ(later.decisions.size(), 1u);
  RecordingLater again;
  auto d2 = agent->decideAsync("slow-site.example", again);
  // The verdict is already known, so it is returned directly and Defer is not called.
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->verdict.category, "malware");
  EXPECT_EQ(again.deferred, 0);
}

TEST_F(AgentTest, SetIssue) {
  Start();
  // Clearing an issue that was never raised does nothing.
  agent->setIssue("firewall-off", false);
  EXPECT_TRUE(agent->issues().empty());
  agent->setIssue("firewall-off", true);
  // Raising it twice leaves a single entry, so one clear is enough to remove it.
  agent->setIssue("firewall-off", true);
  agent->setIssue("safe-mode", true);
  EXPECT_EQ(agent->issues(), (std::vector<std::string>{"firewall-off", "safe-mode"}));
  agent->setIssue("firewall-off", false);
  EXPECT_EQ(agent->issues(), std::vector<std::string>{"safe-mode"});
}

TEST_F(AgentTest, NetworkDNSIsTheLastRead) {
  {
    // NetworkDNS takes the same mutex, so the inner scope releases it before the agent exists.
    std::lock_guard l(sysdns.mu);
    sysdns.net.servers = {"192.0.2.53"};
    sysdns.net.search_domains = {"home.arpa"};
  }
  Start();
  // Creating the agent does not fill this in; networkDNS() returns the stored result, which
  // refreshNetwork replaces.
  EXPECT_TRUE(agent->networkDNS().servers.empty());
  agent->refreshNetwork();
  EXPECT_EQ(agent->networkDNS().servers, std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(agent->networkDNS().search_domains, std::vector<std::string>{"home.arpa"});
}

}  // namespace
