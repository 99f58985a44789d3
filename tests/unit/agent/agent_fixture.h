#pragma once
// A test agent: a temporary configuration directory, a fake clock, fake
// system DNS and console user, manual ticks, and the fake account service
// (one process shared by the whole binary, reset before every test).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "core/log.h"
#include "records/history.h"
#include "records/spool.h"
#include "support/fake_account/fake_account.h"
#include "support/keys/test_signer.h"
#include "support/tls/test_ca.h"

namespace vigrel::agenttest {

using testsupport::FakeAccountProcess;

class FakeSystemDNS final : public platform::SystemDNS {
 public:
  std::atomic<bool> applied{true};
  platform::ApplyResult ApplyDNS(const std::string& previous) override { return {previous, Ok()}; }
  bool DNSApplied() override { return applied.load(); }
  Status RestoreDNS(const std::string&) override { return Ok(); }
  platform::Network NetworkDNS() override {
    std::lock_guard l(mu);
    ++reads;
    return net;
  }
  std::mutex mu;
  platform::Network net;
  int reads = 0;
};

class FakeMachine final : public platform::Machine {
 public:
  std::string ConsoleUser() override {
    std::lock_guard l(mu);
    return user;
  }
  bool Elevated() override { return true; }
  std::string HostName() override { return "test-host"; }
  Status RemoveAfterExit(const std::filesystem::path&) override { return Ok(); }
  Status EnsureConfigDir(const std::filesystem::path&) override { return Ok(); }
  Status RestrictConfigDir(const std::filesystem::path&) override { return Ok(); }
  std::vector<std::filesystem::path> UserHomes() override { return {}; }
  void SetUser(std::string u) {
    std::lock_guard l(mu);
    user = std::move(u);
  }
  std::mutex mu;
  std::string user;
};

// Upstream that never answers: the tests decide, they do not resolve.
class NoUpstream final : public dns::Exchanger {
 public:
  void Exchange(dns::Bytes, dns::ExchangeDone done) override { done(Fail(Error("no upstream in tests"))); }
  void Reset() override {}
  std::string Name() const override { return "none"; }
};

// Captures log lines (and keeps them off standard error).
class LogCapture {
 public:
  LogCapture() {
    log::SetStderr(false);
    log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSink({});
    log::SetStderr(true);
  }
  int Count(std::string_view part) {
    std::lock_guard l(mu_);
    int n = 0;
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

inline FakeAccountProcess& Account() {
  static FakeAccountProcess* fa = new FakeAccountProcess();
  return *fa;
}

// Ticks driven by the test, kept by the fixture across the Run call.
class ForwardTicks final : public records::TickSource {
 public:
  explicit ForwardTicks(records::ManualTicks& m) : m_(m) {}
  void Start(std::function<void()> tick) override { m_.Start(std::move(tick)); }
  void Stop() override { m_.Stop(); }
  void Handled() override { m_.Handled(); }

 private:
  records::ManualTicks& m_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Account().Reset();
    Account().Control({{"op", "clock"}, {"offset_ms", 0}});
    account::ClearLastServerDate();
  }
  void TearDown() override {
    StopAgent();
    agent.reset();
  }

  std::filesystem::path Dir() const { return dir.path(); }

  // A new device on the fake service and a config.json connected to it.
  Json Connect(Json fields = Json::object()) {
    static int n = 0;
    if (!fields.contains("id")) fields["id"] = "dev-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    Json d = Account().Device(fields);
    token = d["token"].get<std::string>();
    device_id = d["id"].get<std::string>();
    config::Config c;
    c.api = Account().URL();
    c.token = token;
    c.device_id = device_id;
    EXPECT_TRUE(c.Save(Dir()));
    return d;
  }
  // Changes the device's policy on the service (a newer document).
  void Update(Json fields) {
    fields["token"] = token;
    Account().Device(fields);
  }
  // The newest n history lines, once the agent's writer has caught up.
  std::vector<records::Logged> Logged(std::size_t n) {
    agent->waitWrites();
    return records::Recent(Dir(), n);
  }
  std::vector<Json> Requests(const std::string& path) { return Account().Requests(path); }
  std::vector<Json> Events() {
    std::vector<Json> out;
    for (const auto& r : Requests("/api/vigrel/events")) {
      for (const auto& e : r["json"]["events"]) out.push_back(e);
    }
    return out;
  }

  agent::Options Opts() {
    agent::Options o;
    o.dir = Dir();
    o.listen = {"127.0.0.1:0"};
    o.version = "9.9.9+test";
    o.local_api = "off";
    return o;
  }
  agent::Deps MakeDeps() {
    agent::Deps d;
    d.clock = &clock;
    d.system_dns = &sysdns;
    d.machine = &machine;
    d.make_exchanger = [](const dns::Upstream&, dns::PinNotifier) -> Result<std::shared_ptr<dns::Exchanger>> {
      return std::shared_ptr<dns::Exchanger>(std::make_shared<NoUpstream>());
    };
    d.ticks = [this](std::chrono::nanoseconds) { return std::make_unique<ForwardTicks>(ticks); };
    return d;
  }
  void Start(agent::Options o) {
    auto a = agent::New(std::move(o), MakeDeps());
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }
  void Start() { Start(Opts()); }

  // Runs the agent on a thread until its main loop is ticking.
  void RunAgent() {
    runner = std::jthread([this] { run_result = agent->Run(stop.get_token()); });
    ASSERT_TRUE(ticks.WaitStarted()) << logs.All();
  }
  void StopAgent() {
    if (!runner.joinable()) return;
    stop.request_stop();
    runner.join();
  }
  // One tick, dated period after the last one.
  void Tick(std::chrono::seconds period = std::chrono::seconds(10)) {
    clock.Advance(period);
    ASSERT_TRUE(ticks.Tick());
  }

  testsupport::TempDir dir;
  FakeClock clock{WallClock::now(), MonoClock::now()};
  FakeSystemDNS sysdns;
  FakeMachine machine;
  LogCapture logs;
  records::ManualTicks ticks;
  std::unique_ptr<agent::Agent> agent;
  std::jthread runner;
  std::stop_source stop;
  Status run_result;
  std::string token, device_id;
};

inline records::Block MakeBlock(std::string host, std::string category, WallTime at) {
  records::Block b;
  b.at = at;
  b.host = std::move(host);
  b.category = std::move(category);
  b.reason = "test reason";
  return b;
}

}  // namespace vigrel::agenttest
