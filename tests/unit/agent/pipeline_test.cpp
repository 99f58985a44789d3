// The query chain's order, shown by what the running agent answers,
// records, counts and observes; and the published snapshot under queries
// while its publishers change it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "agent/guardian_link.h"
#include "agent_fixture.h"
#include "unit/dns/dns_test_util.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

Json J(std::string_view text) {
  auto j = ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

std::shared_ptr<const guardian::Policy> PolicyOf(const Json& j) {
  auto p = std::make_shared<guardian::Policy>();
  EXPECT_TRUE(guardian::FromJson(j, *p));
  return p;
}

// Answers every name with 192.0.2.7 and keeps the names it was asked.
class NamingUpstream final : public dns::Exchanger {
 public:
  void Exchange(dns::Bytes q, dns::ExchangeDone done) override {
    if (auto d = dns::test::Decode(q)) {
      std::lock_guard l(mu);
      asked.push_back(d->qname);
    }
    done(dns::test::Answer(q, {dns::test::A("192.0.2.7")}));
  }
  void Reset() override {}
  std::string Name() const override { return "naming"; }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }

  std::mutex mu;
  std::vector<std::string> asked;
};

// The guards do nothing here; they only watch the answers.
class IdleGuards final : public guards::Guards {
 public:
  void ApplyDNS() override {}
  void RepairDNS() override {}
  void Start() override {}
  bool Pass() override { return false; }
};

// The answer observer a guard sets through guards::Host.
class Observed {
 public:
  void Add(std::string_view host) {
    std::lock_guard l(mu);
    seen.emplace(host);
  }
  std::set<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }

  std::mutex mu;
  std::set<std::string> seen;
};

class PipelineTest : public AgentTest {
 protected:
  void StartP() {
    agent::Deps d = MakeDeps();
    d.make_exchanger = [this](const dns::Upstream&, dns::PinNotifier) -> Result<std::shared_ptr<dns::Exchanger>> {
      return std::shared_ptr<dns::Exchanger>(upstream);
    };
    d.guardian = [this](agent::Agent& a) -> std::unique_ptr<agent::GuardianLink> {
      auto p = std::make_unique<agent::AgentGuardian>(a, [](std::stop_token st, milliseconds) {
        // The guardian task stays idle: the tests put policies in force.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait(l, st, [] { return false; });
        return false;
      });
      g = p.get();
      return p;
    };
    d.guards = [this](guards::Host& h) -> std::unique_ptr<guards::Guards> {
      h.observeAnswers([this](std::string_view host, std::span<const dns::IPAddr>) { observed.Add(host); });
      return std::make_unique<IdleGuards>();
    };
    auto a = agent::New(Opts(), std::move(d));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }
  std::string Resolve(std::string_view name) {
    auto reply = agent->server()->Handle(dns::test::Query(name, dns::wire::TypeA), 512);
    if (!reply) return "dropped";
    auto d = dns::test::Decode(*reply);
    if (!d || d->an.empty()) return "";
    return d->addr(0);
  }
  std::vector<std::string> Logged(std::string_view host) {
    std::vector<std::string> out;
    for (const auto& e : agent->History(1000)) {
      if (e.host == host) out.push_back(e.category);
    }
    return out;
  }

  std::shared_ptr<NamingUpstream> upstream = std::make_shared<NamingUpstream>();
  agent::AgentGuardian* g = nullptr;
  Observed observed;
};

// One row per rule of the order. Each row has a host of its own, so the
// repeat limiter and the answer cache never carry one row into the next.
TEST_F(PipelineTest, TheChainsOrderByBehaviour) {
  Connect();
  Account().Control({{"op", "intel"},
                     {"lookup",
                      {{"phish-paused.example", "phishing"},
                       {"phish-open.example", "phishing"},
                       {"x.granted.example", "csam"},
                       {"x.school.example", "csam"},
                       {"ok.granted.example", "phishing"}}}});
  StartP();
  RunAgent();
  const Json paused = J(R"({"version":"p","pause":{"mode":"paused","reason":""},
      "grants":[{"host":"granted.example"}],"essential":["school.example"]})");
  const Json limits = J(R"({"version":"l","timeHosts":{"games":["game.example"]},
      "restrict":[{"category":"games","reason":""}],"grants":[{"host":"granted.example"}]})");
  struct Case {
    const char* name;
    const Json* policy;  // null: no guardian policy
    const char* host;
    const char* answer;    // first address; "" for an answer without one
    const char* recorded;  // category in the history; "" for none
    bool observed;         // the answer went to the answer observer
    bool counted;          // a minute of use was counted
    const char* upstream;  // the name the upstream was asked; "" for none
  } cases[] = {
      {"a pause beats a threat verdict", &paused, "phish-paused.example", "0.0.0.0", "", false, false, ""},
      {"without the pause the threat verdict blocks", nullptr, "phish-open.example", "0.0.0.0", "phishing", false,
       false, ""},
      {"csam beats a grant", &paused, "x.granted.example", "0.0.0.0", "csam", false, false, ""},
      {"csam beats an essential host", &paused, "x.school.example", "0.0.0.0", "csam", false, false, ""},
      {"a grant beats a threat verdict", &limits, "ok.granted.example", "192.0.2.7", "", true, true,
       "ok.granted.example"},
      {"a spent limit's record is dropped", &limits, "game.example", "0.0.0.0", "", false, false, ""},
      {"a paused name gets no SafeSearch target", &paused, "www.bing.com", "0.0.0.0", "", false, false, ""},
      {"SafeSearch targets apply after an allow", &limits, "www.google.com", "192.0.2.7", "", true, true,
       "forcesafesearch.google.com"},
      {"an allowed name is forwarded and observed", &limits, "site.example", "192.0.2.7", "", true, true,
       "site.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(minutes(1));  // a minute of use of its own
    g->applyGuardian(c.policy ? PolicyOf(*c.policy) : nullptr, true);
    const std::size_t asked = upstream->Asked().size();
    const std::size_t minutes = g->usage().Len();
    const bool seen_before = observed.Seen().count(c.host) > 0;
    ASSERT_FALSE(seen_before);

    EXPECT_EQ(Resolve(c.host), c.answer);
    auto logged = Logged(c.host);
    if (*c.recorded) {
      EXPECT_EQ(logged, std::vector<std::string>{c.recorded});
    } else {
      EXPECT_TRUE(logged.empty()) << logged.front();
    }
    EXPECT_EQ(observed.Seen().count(c.host) > 0, c.observed);
    EXPECT_EQ(g->usage().Len() > minutes, c.counted);
    auto now_asked = upstream->Asked();
    if (*c.upstream) {
      ASSERT_EQ(now_asked.size(), asked + 1);
      EXPECT_EQ(now_asked.back(), c.upstream);
    } else {
      EXPECT_EQ(now_asked.size(), asked);
    }
  }
}

// Queries never wait for the agent's lock and always see one whole state,
// while the main loop, a sync, the guardian task and a reload publish new
// snapshots (run under ThreadSanitizer in CI).
TEST_F(PipelineTest, QueriesWhileTheSnapshotChanges) {
  Connect({{"guardian", J(R"({"version":"g1","poll":5,"block":["bad.example"]})")}});
  StartP();
  RunAgent();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::jthread> queries;
  struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done.store(true); }
  } stop_queries{done};
  for (int t = 0; t < 3; ++t) {
    queries.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        const std::string host = i % 2 ? "bad.example" : "q" + std::to_string(t) + "-" + std::to_string(i % 50) + ".example";
        auto reply = agent->server()->Handle(dns::test::Query(host, dns::wire::TypeA), 512);
        if (reply) answered.fetch_add(1);
        auto snap = agent->snapshot();
        ASSERT_TRUE(snap->settings && snap->profile);
      }
    });
  }
  std::jthread guardian([&] {
    for (int i = 0; i < 20; ++i) {
      g->checkGuardian(i % 2 == 0);
      g->applyGuardian(PolicyOf(J(R"({"version":"x","block":["bad.example"]})")), i % 3 == 0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    agent->sync();
    machine.SetUser(i % 2 ? "alice" : "bob");
    Tick();
    // A hand edit of a harmless field: judged, accepted, published.
    config::Config c = agent->configCopy();
    c.device_name = "edited " + std::to_string(i);
    auto bytes = c.Encode();
    ASSERT_TRUE(bytes);
    {
      std::ofstream f(Dir() / "edit.tmp", std::ios::binary);
      f << *bytes;
    }
    std::filesystem::rename(Dir() / "edit.tmp", Dir() / "config.json");
    agent->reloadConfig();
  }
  guardian.join();
  done.store(true);
  queries.clear();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(agent->configCopy().device_name, "edited 19");
}

}  // namespace
