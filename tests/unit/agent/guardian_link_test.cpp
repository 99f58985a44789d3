// The guardian in the agent: wrapped decisions and block records, the
// guardian task's polls, acceptance of signed guardian policies, answer
// cache clearing and the usage flush.
#include <gtest/gtest.h>

#include <condition_variable>

#include "agent/guardian_link.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "unit/dns/dns_test_util.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

constexpr std::string_view kForgedGuardian =
    "Vigrel received guardian settings that weren't signed by Lumivale for this device and ignored them. "
    "Someone may be running a fake server.";

std::int64_t NowMs() { return UnixMillis(WallClock::now()); }

Json J(std::string_view text) {
  auto j = ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

trust::Envelope GuardianDoc(const std::string& device, std::int64_t issued, const Json& policy,
                            std::string_view type = "guardian") {
  Json doc = Json::object();
  doc["type"] = type;
  doc["issuedAt"] = issued;
  doc["deviceId"] = device;
  doc["guardian"] = policy;
  return testsupport::Sign(EncodeJSON(doc));
}

std::shared_ptr<const guardian::Policy> PolicyOf(const Json& j) {
  auto p = std::make_shared<guardian::Policy>();
  EXPECT_TRUE(guardian::FromJson(j, *p));
  return p;
}

// Answers every name with 192.0.2.7 and counts what reached it.
class AnsweringUpstream final : public dns::Exchanger {
 public:
  explicit AnsweringUpstream(std::atomic<int>& calls) : calls_(calls) {}
  void Exchange(dns::Bytes q, dns::ExchangeDone done) override {
    calls_.fetch_add(1);
    done(dns::test::Answer(q, {dns::test::A("192.0.2.7")}));
  }
  void Reset() override {}
  std::string Name() const override { return "answering"; }

 private:
  std::atomic<int>& calls_;
};

// The guardian task's sleep, stepped by the test: every wait is recorded
// and lasts until the test releases it, which also moves the clock on by
// the delay the task asked for.
class SteppedWait {
 public:
  explicit SteppedWait(FakeClock& clock) : clock_(clock) {}
  bool Wait(std::stop_token stop, milliseconds d) {
    std::unique_lock l(mu_);
    asked_.push_back(d);
    const std::size_t mine = asked_.size();
    cv_.notify_all();
    cv_.wait(l, stop, [&] { return released_ >= mine; });
    return !stop.stop_requested();
  }
  // The delay of the n-th wait (from 1), once the task has asked for it.
  std::optional<milliseconds> Asked(std::size_t n, milliseconds limit = milliseconds(10'000)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return asked_.size() >= n; })) return std::nullopt;
    return asked_[n - 1];
  }
  // Ends the current wait and returns once the check after it is done
  // (the task is waiting again).
  bool Step() {
    std::unique_lock l(mu_);
    if (asked_.size() <= released_) return false;
    clock_.Advance(asked_[released_]);
    ++released_;
    cv_.notify_all();
    return cv_.wait_for(l, milliseconds(10'000), [&] { return asked_.size() > released_; });
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<milliseconds> asked_;
  std::size_t released_ = 0;
};

class GuardianTest : public AgentTest {
 protected:
  void StartG(agent::Options o) {
    agent::Deps d = MakeDeps();
    d.make_exchanger = [this](const dns::Upstream&, dns::PinNotifier) -> Result<std::shared_ptr<dns::Exchanger>> {
      return std::shared_ptr<dns::Exchanger>(std::make_shared<AnsweringUpstream>(upstream_calls));
    };
    d.guardian = [this](agent::Agent& a) -> std::unique_ptr<agent::GuardianLink> {
      auto p = std::make_unique<agent::AgentGuardian>(
          a, [this](std::stop_token st, milliseconds ms) { return waits.Wait(std::move(st), ms); });
      g = p.get();
      return p;
    };
    auto a = agent::New(std::move(o), std::move(d));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }
  void StartG() { StartG(Opts()); }

  // A resolver answer through the running agent's server: its first
  // address, "" for an answer without one.
  std::string Resolve(std::string_view name) {
    auto reply = agent->server()->Handle(dns::test::Query(name, dns::wire::TypeA), 512);
    if (!reply) return "dropped";
    auto d = dns::test::Decode(*reply);
    if (!d || d->an.empty()) return "";
    return d->addr(0);
  }
  std::vector<std::string> LoggedCategories() {
    std::vector<std::string> out;
    for (const auto& e : agent->History(1000)) out.push_back(e.category);
    return out;
  }
  std::vector<std::string> ReportedCategories() {
    std::vector<std::string> out;
    for (const auto& e : agent->queueCopy()) out.push_back(e.category);
    for (const auto& e : Events()) out.push_back(e["category"].get<std::string>());
    return out;
  }
  trust::Envelope Doc(std::int64_t issued, const Json& policy) { return GuardianDoc(device_id, issued, policy); }
  std::string Saved() {
    auto s = ReadFile(Dir() / "guardian.json");
    return s ? *s : std::string();
  }
  static std::string SavedForm(const trust::Envelope& env) {
    Json saved = Json::object();
    saved["signed"] = trust::ToJson(env);
    return EncodeJSON(saved);
  }

  SteppedWait waits{clock};
  agent::AgentGuardian* g = nullptr;
  std::atomic<int> upstream_calls{0};
};

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// A pause made on the account reaches the device at the next poll; the
// paused names are answered as blocked but neither logged nor reported,
// while the account server and the guardian's essential hosts still
// resolve. Setting the system clock forward does not end the pause; time
// passing does.
TEST_F(GuardianTest, PauseWithinOnePollNotLoggedNorReported) {
  Connect({{"guardian", J(R"({"version":"g1","poll":5,"essential":["school.example"]})")}});
  StartG();
  RunAgent();
  EXPECT_EQ(waits.Asked(1), milliseconds(5000));
  EXPECT_EQ(Resolve("site.example"), "192.0.2.7");

  const std::int64_t until = NowMs() + 3600'000;
  Json paused = J(R"({"version":"g2","poll":5,"essential":["school.example"],"pause":{"mode":"bedtime","reason":""}})");
  paused["pause"]["until"] = until;
  Update({{"guardian", paused}});
  ASSERT_TRUE(waits.Step());
  auto p = g->guardianPolicy();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "g2");

  EXPECT_EQ(Resolve("site.example"), "0.0.0.0");
  EXPECT_EQ(Resolve("www.other.example"), "0.0.0.0");
  EXPECT_EQ(Resolve("school.example"), "192.0.2.7");
  EXPECT_EQ(Resolve("127.0.0.1"), "192.0.2.7");  // the account server's host
  EXPECT_TRUE(LoggedCategories().empty());
  agent->flush();
  EXPECT_FALSE(Has(ReportedCategories(), "paused"));

  clock.SetWall(clock.Now() + hours(2));
  EXPECT_EQ(Resolve("site.example"), "0.0.0.0");
  clock.Advance(minutes(61));
  EXPECT_EQ(Resolve("site.example"), "192.0.2.7");
}

// The guardian's decision over the ordinary filter: grants before the
// pause, essential and account hosts, guardian blocks, time limits that
// give way to the filter's own block, and "csam" over every allowance.
TEST_F(GuardianTest, GuardianDecisions) {
  Connect();
  StartG();  // not running: the decision is asked directly
  Json paused = J(R"({"version":"p","pause":{"mode":"paused","reason":""},
      "grants":[{"host":"granted.example"},{"host":"old-grant.example","until":1}],
      "essential":["school.example"],"block":["granted.example"]})");
  Json limits = J(R"({"version":"l","block":["bad.example"],
      "timeHosts":{"games":["game.example","adult-game.example"],"video":["tube.example"]},
      "restrict":[{"category":"games","reason":""},{"category":"video","reason":"Homework first."}]})");
  struct Case {
    const char* name;
    const Json* policy;
    const char* host;
    const char* known;
    bool allow;
    const char* category;
    const char* reason;
  } cases[] = {
      {"pause", &paused, "site.example", "", false, "paused", "Your guardian paused the internet on this device."},
      {"grant through the pause, over a guardian block", &paused, "www.granted.example", "", true, "", ""},
      {"expired grant", &paused, "old-grant.example", "", false, "paused", nullptr},
      {"essential", &paused, "school.example", "", true, "", ""},
      {"account server", &paused, "127.0.0.1", "", true, "", ""},
      {"csam beats a grant", &paused, "granted.example", "csam", false, "csam", nullptr},
      {"csam beats the account host", &paused, "127.0.0.1", "csam", false, "csam", nullptr},
      {"guardian block", &limits, "x.bad.example", "", false, "custom", "Blocked by your guardian."},
      {"time is up", &limits, "game.example", "", false, "limit", "Time for games is up for now."},
      {"time is up, own reason", &limits, "tube.example", "", false, "limit", "Homework first."},
      {"the filter's block wins over a limit", &limits, "adult-game.example", "adult", false, "adult", nullptr},
      {"unlimited host", &limits, "site.example", "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g->applyGuardian(PolicyOf(*c.policy), false);
    auto d = g->decide(c.host, c.known);
    EXPECT_EQ(d.verdict.allow, c.allow);
    EXPECT_EQ(d.verdict.category, c.category);
    if (c.reason) {
      EXPECT_EQ(d.verdict.reason, c.reason);
    }
    ASSERT_TRUE(d.profile);
    EXPECT_EQ(d.profile.get(), agent->profile().get());  // the profile in force, untouched
  }
  // Without a guardian policy the ordinary filter decides alone.
  g->applyGuardian(nullptr, false);
  EXPECT_EQ(g->decide("game.example", "").verdict.allow, true);
  EXPECT_EQ(g->decide("adult-game.example", "adult").verdict.category, "adult");
}

// Blocks made by the guardian: pauses and spent limits are dropped on the
// way to the log, guardian blocks and the filter's blocks are kept.
TEST_F(GuardianTest, LimitAndPauseRecordsDroppedOthersKept) {
  Connect({{"guardian", J(R"({"version":"l","poll":5,"block":["bad.example"],
      "timeHosts":{"games":["game.example","videos.example"]},"restrict":[{"category":"games"}]})")}});
  Account().Control({{"op", "intel"}, {"lookup", {{"videos.example", "adult"}}}});
  StartG();
  RunAgent();
  EXPECT_EQ(Resolve("game.example"), "0.0.0.0");
  EXPECT_EQ(Resolve("videos.example"), "0.0.0.0");
  EXPECT_EQ(Resolve("bad.example"), "0.0.0.0");
  EXPECT_EQ(Resolve("site.example"), "192.0.2.7");
  auto logged = LoggedCategories();
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"adult", "custom"}));
  agent->flush();
  auto reported = ReportedCategories();
  EXPECT_TRUE(Has(reported, "custom"));
  EXPECT_TRUE(Has(reported, "adult"));
  EXPECT_FALSE(Has(reported, "limit"));
}

// The account server's own name is answered without an online threat
// lookup (which would go to that server and come back here).
TEST_F(GuardianTest, AccountHostNeedsNoThreatLookup) {
  Connect();
  StartG();
  RunAgent();
  ASSERT_EQ(g->alwaysAllowed(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Resolve("127.0.0.1"), "192.0.2.7");
  EXPECT_TRUE(Requests("/api/vigrel/lookup").empty());
  EXPECT_EQ(Resolve("site.example"), "192.0.2.7");
  EXPECT_FALSE(Requests("/api/vigrel/lookup").empty());
}

TEST(GuardianAPIHosts, HostOfTheAddress) {
  struct Case {
    const char* api;
    std::vector<std::string> want;
  } cases[] = {
      {"https://Lumivale.com", {"lumivale.com"}},
      {"https://api.lumivale.com:8443/base/", {"api.lumivale.com"}},
      {"https://user:pw@acct.example.:443/x?y#z", {"acct.example"}},
      {"http://127.0.0.1:8080", {"127.0.0.1"}},
      {"http://[::1]:8080/", {"::1"}},
      {"", {}},
      {"lumivale.com", {}},
      {"https://", {}},
      {"https://:443/", {}},
      {"ht tp://x.example", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    EXPECT_EQ(agent::apiHosts(c.api), c.want);
  }
}

// A document that is not signed by the account for this device raises the
// "guardian" tamper finding each time and changes nothing.
TEST_F(GuardianTest, ForgedOrForeignDocumentChangesNothing) {
  Connect();
  StartG();
  auto good = Doc(2000, J(R"({"version":"good"})"));
  g->acceptGuardian(&good, false);
  ASSERT_EQ(g->guardianPolicy()->version, "good");
  const std::string saved = Saved();
  ASSERT_EQ(saved, SavedForm(good));

  trust::Envelope forged = Doc(3000, J(R"({"version":"forged"})"));
  forged.sig = good.sig;
  trust::Envelope unsigned_doc = Doc(3000, J(R"({"version":"unsigned"})"));
  unsigned_doc.sig.clear();
  struct Case {
    const char* name;
    trust::Envelope env;
  } cases[] = {
      {"bad signature", forged},
      {"not signed", unsigned_doc},
      {"another device", GuardianDoc("another-device", 3000, J(R"({"version":"foreign"})"))},
      {"no device", GuardianDoc("", 3000, J(R"({"version":"nodevice"})"))},
      {"another kind", GuardianDoc(device_id, 3000, J(R"({"version":"kind"})"), "policy")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(seconds(61));  // past the repeat limiter
    g->acceptGuardian(&c.env, true);
    ++n;
    EXPECT_EQ(g->guardianPolicy()->version, "good");
    EXPECT_EQ(g->issuedAt(), 2000);
    EXPECT_EQ(Saved(), saved);
    int events = 0;
    for (const auto& e : agent->queueCopy()) {
      events += e.host == "guardian" && e.category == "tamper" && e.reason == kForgedGuardian;
    }
    EXPECT_EQ(events, n);
    EXPECT_EQ(logs.Count("guardian policy: "), n);
  }
}

// Replays of older documents are ignored; a document with the same issue
// time is taken (and saved before it applies).
TEST_F(GuardianTest, OlderIgnoredEqualAccepted) {
  Connect();
  StartG();
  auto a = Doc(2000, J(R"({"version":"a"})"));
  auto older = Doc(1999, J(R"({"version":"older"})"));
  auto equal = Doc(2000, J(R"({"version":"equal"})"));
  g->acceptGuardian(&a, false);
  g->acceptGuardian(&older, true);
  EXPECT_EQ(g->guardianPolicy()->version, "a");
  EXPECT_EQ(Saved(), SavedForm(a));
  EXPECT_EQ(logs.Count("guardian policy: older than the one in force; ignored"), 1);
  g->acceptGuardian(&equal, false);
  EXPECT_EQ(g->guardianPolicy()->version, "equal");
  EXPECT_EQ(Saved(), SavedForm(equal));
  EXPECT_TRUE(agent->queueCopy().empty());  // no finding for either
  // A policy sync without a guardian part keeps the policy in force.
  g->acceptGuardian(nullptr, true);
  EXPECT_EQ(g->guardianPolicy()->version, "equal");
  EXPECT_EQ(g->issuedAt(), 2000);
}

// Cached answers go when a change is visible to lookups: a new version, a
// policy appearing or going, or anything through a policy sync; the same
// version from the guardian task keeps them.
TEST_F(GuardianTest, AnswerCacheClearing) {
  Connect({{"guardian", J(R"({"version":"g1","poll":5})")}});
  StartG();
  RunAgent();
  ASSERT_TRUE(waits.Asked(1));
  EXPECT_EQ(Resolve("site.example"), "192.0.2.7");
  EXPECT_EQ(Resolve("site.example"), "192.0.2.7");
  ASSERT_EQ(upstream_calls.load(), 1);
  auto cached = [&](bool want_cleared) {
    const int before = upstream_calls.load();
    EXPECT_EQ(Resolve("site.example"), "192.0.2.7");
    EXPECT_EQ(upstream_calls.load() - before, want_cleared ? 1 : 0);
  };

  ASSERT_TRUE(waits.Step());  // the service answers "unchanged"
  auto polls = Requests("/api/vigrel/policy");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back()["query"]["v"], "g1");
  EXPECT_EQ(g->guardianPolicy()->version, "g1");
  cached(false);

  agent->sync();  // the same guardian version through a sync
  cached(true);

  const std::int64_t issued = g->issuedAt();
  auto same = Doc(issued + 1, J(R"({"version":"g1","poll":5})"));
  g->acceptGuardian(&same, false);
  cached(false);
  auto next = Doc(issued + 2, J(R"({"version":"g2","poll":5})"));
  g->acceptGuardian(&next, false);
  cached(true);
  g->applyGuardian(nullptr, false);
  cached(true);
  EXPECT_FALSE(std::filesystem::exists(Dir() / "guardian.json"));
}

TEST_F(GuardianTest, PollTiming) {
  Connect({{"interval", 120}});
  StartG();
  const WallTime now = FromUnixMillis(1'700'000'000'000);
  const std::int64_t ms = UnixMillis(now);
  EXPECT_EQ(g->nextGuardianCheck(now).delay, seconds(300));  // no policy: the sync interval
  agent->sync();
  EXPECT_EQ(g->nextGuardianCheck(now).delay, seconds(120));
  struct Case {
    const char* name;
    std::int64_t poll;
    std::optional<std::int64_t> refresh_in;  // ms from now
    milliseconds delay;
    bool refresh;
  } cases[] = {
      {"none", 0, {}, seconds(15), false},
      {"below the least", 2, {}, seconds(5), false},
      {"above the most", 1000, {}, seconds(300), false},
      {"in bounds", 42, {}, seconds(42), false},
      {"refresh before the poll", 60, 40'000, seconds(40), true},
      {"refresh at the poll", 60, 60'000, seconds(60), true},
      {"refresh after the poll", 60, 60'001, seconds(60), false},
      {"refresh due", 60, 0, seconds(60), true},
      {"refresh overdue", 60, -5'000, seconds(60), true},
      {"refresh with the least poll", 1, 7'000, seconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<guardian::Policy>();
    p->version = c.name;
    p->poll = c.poll;
    if (c.refresh_in) p->refresh_at = ms + *c.refresh_in;
    g->applyGuardian(p, false);
    auto next = g->nextGuardianCheck(now);
    EXPECT_EQ(next.delay, c.delay);
    EXPECT_EQ(next.refresh, c.refresh);
  }
}

// The task waits what nextGuardianCheck says on the agent's clock, asks
// with the version in force, and for the whole answer when the policy asks
// to be fetched again.
TEST_F(GuardianTest, TaskPollsWithVersionAndRefreshes) {
  Connect({{"guardian", J(R"({"version":"g1","poll":7})")}});
  StartG();
  RunAgent();
  EXPECT_EQ(waits.Asked(1), seconds(7));
  Json g2 = J(R"({"version":"g2","poll":7})");
  g2["refreshAt"] = UnixMillis(agent->now()) + 10'000 + 3'000;  // 3 s after the next check
  Update({{"guardian", g2}});
  ASSERT_TRUE(waits.Step());
  auto polls = Requests("/api/vigrel/policy");
  EXPECT_EQ(polls.back()["query"]["v"], "g1");
  EXPECT_EQ(g->guardianPolicy()->version, "g2");
  auto d = waits.Asked(2);
  ASSERT_TRUE(d);
  EXPECT_GE(*d, milliseconds(5'900));
  EXPECT_LE(*d, milliseconds(6'000));
  ASSERT_TRUE(waits.Step());
  polls = Requests("/api/vigrel/policy");
  EXPECT_FALSE(polls.back()["query"].contains("v"));
  EXPECT_EQ(waits.Asked(3), seconds(7));  // refreshAt passed: polls, and asks in full
}

// A disconnected device runs the ordinary sync, which forgets the account;
// the next check then drops the guardian policy and its saved copy, and
// the task falls back to the sync interval.
TEST_F(GuardianTest, DisconnectionSyncsThenDropsThePolicy) {
  Connect({{"guardian", J(R"({"version":"g1","poll":5})")}});
  StartG();
  RunAgent();
  ASSERT_TRUE(waits.Asked(1));
  ASSERT_TRUE(std::filesystem::exists(Dir() / "guardian.json"));
  Account().Control({{"op", "remove_device"}, {"token", token}});
  ASSERT_TRUE(waits.Step());
  EXPECT_TRUE(agent->configCopy().token.empty());
  EXPECT_EQ(logs.Count("device removed from its Lumivale account"), 1);
  ASSERT_TRUE(waits.Step());
  EXPECT_FALSE(g->guardianPolicy());
  EXPECT_EQ(g->issuedAt(), 0);
  EXPECT_FALSE(std::filesystem::exists(Dir() / "guardian.json"));
  EXPECT_EQ(waits.Asked(3), seconds(300));
  EXPECT_EQ(logs.Count("guardian check:"), 0);
}

TEST_F(GuardianTest, FailedCheckKeepsThePolicy) {
  Connect({{"guardian", J(R"({"version":"g1","poll":5,"pause":{"mode":"paused"}})")}});
  StartG();
  RunAgent();
  ASSERT_TRUE(waits.Asked(1));
  Account().Fault("/api/vigrel/policy", {{"status", 500}});
  ASSERT_TRUE(waits.Step());
  EXPECT_EQ(logs.Count("guardian check: fake failure 500"), 1);
  EXPECT_EQ(g->guardianPolicy()->version, "g1");
  EXPECT_EQ(Resolve("site.example"), "0.0.0.0");
}

// The saved copy is the policy in force at start, unless the device is in
// local-only mode; one that does not verify is logged and not used.
TEST_F(GuardianTest, SavedPolicyAtStart) {
  struct Case {
    const char* name;
    bool local_only;
    const char* doc_device;  // nullptr: this device
    const char* version;     // expected; nullptr for none
    const char* log;
  } cases[] = {
      {"saved", false, nullptr, "saved", nullptr},
      {"foreign", false, "another-device", nullptr, "guardian policy: guardian policy is for another device"},
      {"local-only", true, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    testsupport::TempDir d;
    config::Config cfg;
    cfg.api = Account().URL();
    cfg.device_id = c.local_only ? "" : "dev-saved";
    cfg.token = c.local_only ? "" : "tok";
    cfg.local_only = c.local_only;
    ASSERT_TRUE(cfg.Save(d.path()));
    auto env = GuardianDoc(c.doc_device ? c.doc_device : "dev-saved", 5000, J(R"({"version":"saved"})"));
    ASSERT_TRUE(guardian::Save(d.path(), &env));
    agent::Options o = Opts();
    o.dir = d.path();
    StartG(o);
    dns::ServerOptions so;
    so.make_exchanger = [](const dns::Upstream&, dns::PinNotifier) -> Result<std::shared_ptr<dns::Exchanger>> {
      return std::shared_ptr<dns::Exchanger>(std::make_shared<NoUpstream>());
    };
    dns::Hooks hooks;
    hooks.decide = dns::ClassifyWith(std::make_shared<const rules::Settings>());
    auto srv = dns::New({}, std::move(hooks), so);
    ASSERT_TRUE(srv);
    const int before = logs.Count("guardian policy:");
    g->attachGuardian(**srv);
    auto p = g->guardianPolicy();
    if (c.version) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->version, c.version);
      EXPECT_EQ(g->issuedAt(), 5000);
    } else {
      EXPECT_FALSE(p);
      EXPECT_EQ(g->issuedAt(), 0);
    }
    EXPECT_EQ(logs.Count("guardian policy:") - before, c.log ? 1 : 0);
    if (c.log) {
      EXPECT_EQ(logs.Count(c.log), 1);
    }
    agent.reset();
  }
}

// Minutes are counted for connected devices on the agent's clock; the
// account server, essential and background names never count.
TEST_F(GuardianTest, UsageCounting) {
  Connect();
  StartG();
  agent->heartbeat("running");  // from now on the server's clock
  g->applyGuardian(PolicyOf(J(R"({"version":"u","essential":["school.example"],
      "timeHosts":{"games":["game.example"]}})")), false);
  const std::int64_t minute = guardian::Bucket(agent->now());
  clock.SetWall(clock.Now() + hours(3));  // ignored: the agent keeps the server's time
  for (const char* host : {"site.example", "www.game.example", "school.example", "127.0.0.1",
                           "ocsp.digicert.com", "printer", "site.example"}) {
    g->markUsage(host);
  }
  auto taken = g->usage().Take(100);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], (guardian::Minute{"games", minute}));
  EXPECT_EQ(taken[1], (guardian::Minute{"other", minute}));
}

TEST_F(GuardianTest, NoUsageWithoutAccount) {
  StartG();  // a device that was never connected
  g->markUsage("site.example");
  EXPECT_EQ(g->usage().Len(), 0u);
  g->usage().Mark("other", agent->now());
  g->flushUsage();
  EXPECT_EQ(g->usage().Len(), 0u);
  EXPECT_TRUE(Requests("/api/vigrel/usage").empty());
}

// The flush sends the oldest minutes 500 at a time; a failed post puts its
// batch back in place; at most 6,000 minutes wait, the newest dropped.
TEST_F(GuardianTest, UsageFlushBatchesOldestFirst) {
  Connect();
  StartG();
  std::vector<std::int64_t> marked;
  for (int i = 0; i < 6001; ++i) {
    clock.Advance(minutes(1));
    marked.push_back(guardian::Bucket(agent->now()));
    g->markUsage("site.example");
  }
  ASSERT_EQ(g->usage().Len(), 6000u);

  Account().Fault("/api/vigrel/usage", {{"status", 503}});
  g->flushUsage();
  EXPECT_EQ(g->usage().Len(), 6000u);
  EXPECT_EQ(logs.Count("usage: fake failure 503"), 1);
  auto failed = Requests("/api/vigrel/usage");
  ASSERT_EQ(failed.size(), 1u);

  g->flushUsage();
  EXPECT_EQ(g->usage().Len(), 0u);
  auto reqs = Requests("/api/vigrel/usage");
  ASSERT_EQ(reqs.size(), 13u);
  EXPECT_EQ(reqs[0]["json"], reqs[1]["json"]);  // the failed batch went out again first
  std::vector<std::int64_t> sent;
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    const auto& minutes = reqs[i]["json"]["minutes"];
    EXPECT_EQ(minutes.size(), 500u);
    for (const auto& m : minutes) {
      EXPECT_EQ(m["category"], "other");
      sent.push_back(m["at"].get<std::int64_t>());
    }
  }
  marked.pop_back();  // the 6,001st did not fit
  EXPECT_EQ(sent, marked);
}

}  // namespace
