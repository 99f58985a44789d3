// The guards' view of the agent reaches the real agent: what a guard does
// through it shows up where the agent keeps it.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "unit/dns/dns_test_util.h"
#include "config/config.h"

namespace vigrel::agenttest {
namespace {

using namespace std::chrono;

// Answers every name with two addresses.
class TwoAddresses final : public dns::Exchanger {
 public:
  // Calls done before returning, so a lookup through this upstream finishes on the caller's
  // thread. The two A records are what later make the observer note "a.example 2".
  void Exchange(dns::Bytes q, dns::ExchangeDone done) override {
    done(dns::test::Answer(q, {dns::test::A("192.0.2.7"), dns::test::A("192.0.2.8")}));
  }
  void Reset() override {}
  std::string Name() const override { return "two"; }
};

// Guards that do nothing by themselves, so the effects these tests check come from the tests' own
// calls on the host or from the agent.
class IdleGuards final : public guards::Guards {
 public:
  void ApplyDNS() override {}
  void RepairDNS() override {}
  void Start() override {}
  bool Pass() override { return false; }
};

// Notes each Started call as "<dir> <version>", which lets a test check both the arguments and how
// often the agent made the call.
class CountingUpdater final : public records::Updater {
 public:
  void Started(const std::filesystem::path& dir, std::string_view version) override {
    started.emplace_back(dir.string() + " " + std::string(version));
  }
  bool Healthy(const std::filesystem::path&, std::string_view, const std::filesystem::path&) override {
    return false;
  }
  bool CheckUpdate() override { return false; }
  std::vector<std::string> started;
};

class GuardsHostTest : public AgentTest {
 protected:
  // Builds the agent with guards that keep the host they were given.
  void StartWithHost(agent::Options o, bool observe = false) {
    agent::Deps deps = MakeDeps();
    deps.make_exchanger = [](const dns::Upstream&, dns::PinNotifier) -> Result<std::shared_ptr<dns::Exchanger>> {
      return std::shared_ptr<dns::Exchanger>(std::make_shared<TwoAddresses>());
    };
    deps.updater = [this](guards::Host&) {
      auto u = std::make_unique<CountingUpdater>();
      // Borrowed pointer, taken before ownership passes to the agent with the return; it is valid
      // only as long as the agent keeps the updater.
      updater = u.get();
      return u;
    };
    deps.guards = [this, observe](guards::Host& h) {
      host = &h;
      if (observe) {
        // Registered while the agent is still being built, before any server runs. The callback
        // captures the fixture and writes observed under mu, so readers must take mu too.
        h.observeAnswers([this](std::string_view name, std::span<const dns::IPAddr> addrs) {
          std::lock_guard l(mu);
          observed.emplace_back(std::string(name) + " " + std::to_string(addrs.size()));
        });
      }
      return std::make_unique<IdleGuards>();
    };
    auto a = agent::New(std::move(o), std::move(deps));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
    // Holds only if agent::New has already called the guards factory; the tests use host straight
    // after this helper, some without ever running the agent.
    ASSERT_NE(host, nullptr);
  }

  guards::Host* host = nullptr;
  CountingUpdater* updater = nullptr;
  std::mutex mu;
  std::vector<std::string> observed;
};

TEST_F(GuardsHostTest, ReachesTheAgentsStateAndGates) {
  agent::Options o = Opts();
  o.router = true;
  StartWithHost(o);
  EXPECT_EQ(host->options().dir, Dir());
  EXPECT_TRUE(host->options().router);
  EXPECT_EQ(host->options().version, "9.9.9+test");
  // Compares addresses: the host must hand out the very updater the factory built.
  EXPECT_EQ(host->updater(), updater);

  host->setIssue("dns-changed", true);
  EXPECT_EQ(agent->issues(), std::vector<std::string>{"dns-changed"});
  host->setIssue("dns-changed", false);
  EXPECT_TRUE(agent->issues().empty());

  // The gates are the agent's own: a key claimed through one is claimed for both.
  EXPECT_TRUE(host->every("hosts", seconds(30)));
  // The host's call just above took the 30-second slot for "hosts", so the agent's call inside
  // that time is refused. The next pair checks once in the other direction.
  EXPECT_FALSE(agent->every("hosts", seconds(30)));
  EXPECT_TRUE(agent->once("k", seconds(30)));
  EXPECT_FALSE(host->once("k", seconds(30)));
  EXPECT_TRUE(host->feature("firewall"));
  EXPECT_EQ(host->now(), agent->now());
  EXPECT_EQ(&host->clock(), &agent->clock());

  {
    std::lock_guard l(sysdns.mu);
    sysdns.net.servers = {"192.168.1.1"};
  }
  // Must come before snapshot(), whose network part is expected to show the server address set
  // just above.
  host->refreshNetwork();
  guards::View v = host->snapshot();
  ASSERT_TRUE(v.settings && v.profile && v.network);
  // Pointer equality, so the view has to share the agent's current settings object and not carry a
  // copy.
  EXPECT_EQ(v.settings, agent->settingsPtr());
  EXPECT_EQ(v.network->servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_FALSE(v.local_only);

  // No server before Run: a quiet answer, never a crash.
  EXPECT_FALSE(host->captive());
  EXPECT_FALSE(host->probeUpstream());
  EXPECT_EQ(host->upstreamHealth().fails, 0);
}

TEST_F(GuardsHostTest, PreviousDNSIsSavedWithTheAgentsRecordOfIt) {
  Connect();
  StartWithHost(Opts());
  EXPECT_EQ(host->previousDNS(), "");
  ASSERT_TRUE(host->storePreviousDNS(R"({"servers":["192.168.1.1"]})"));
  EXPECT_EQ(host->previousDNS(), R"({"servers":["192.168.1.1"]})");
  // Reads the file back from disk, since previousDNS() alone would not prove that anything was
  // saved. The token check below shows that the write kept the rest of the account's
  // configuration.
  auto saved = config::Load(Dir());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->previous_dns, R"({"servers":["192.168.1.1"]})");
  EXPECT_EQ(saved->token, token);
  // The agent's own write is not a hand edit at the next reload.
  EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
  // A record that cannot be saved changes nothing.
  EXPECT_FALSE(host->storePreviousDNS("{not json"));
  // The refused text leaves the earlier record in place.
  EXPECT_EQ(host->previousDNS(), R"({"servers":["192.168.1.1"]})");
}

TEST_F(GuardsHostTest, RunWiresTheServerTheUpdaterAndFindings) {
  Connect();
  StartWithHost(Opts(), /*observe=*/true);
  RunAgent();
  ASSERT_NE(agent->server(), nullptr);
  ASSERT_EQ(updater->started.size(), 1u);
  EXPECT_EQ(updater->started[0], Dir().string() + " 9.9.9+test");
  EXPECT_GE(host->started(), clock.Now() - seconds(1));

  // A list with an address turns the captive state on, and the empty list below turns it off
  // again; the server and the host must agree.
  host->setCaptive({"192.168.1.1"});
  EXPECT_TRUE(agent->server()->Captive());
  EXPECT_TRUE(host->captive());
  host->setCaptive({});
  EXPECT_FALSE(host->captive());

  // The observer a guard set before Run sees the server's answers.
  ASSERT_TRUE(agent->server()->Handle(dns::test::Query("a.example", dns::wire::TypeA), 512));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(observed, std::vector<std::string>{"a.example 2"});
  }

  // Event supplies the finding that is looked for among the reported events at the end, while
  // addTamper feeds the status counter. The expected count of 1 shows that the two calls together
  // raise it once, not twice.
  host->Event("tamper", "hosts", "The hosts file was changed.");
  host->addTamper();
  // Writes the status file first, because ReadStatus takes its figures from the directory and not
  // from the running agent.
  agent->writeStatus("");
  auto st = agent::ReadStatus(Dir());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->tamper, 1);
  // Stopped before Events() is read, so the finding must have been delivered by the time the agent
  // has shut down.
  StopAgent();
  bool found = false;
  // One matching event is enough; others the run may have reported are ignored.
  for (const auto& e : Events()) found = found || (e["host"] == "hosts" && e["category"] == "tamper");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vigrel::agenttest
