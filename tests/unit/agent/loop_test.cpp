// Start-up, the main loop's timers, shutdown and the service handler.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/service.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "core/timefmt.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

std::size_t CountReq(const std::string& path) { return Account().Requests(path).size(); }

// Polls until pred holds (for work the loop does on its own thread).
template <class F>
bool Eventually(F pred, milliseconds limit = milliseconds(5000)) {
  // The deadline runs on the real steady clock. The fixture's clock moves only when a test moves
  // it, so a wait measured on it would never end.
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Each tick is 10 s of test time, and the comments below give the running total. The timers differ
// at the boundary: the flush and the heartbeat fire when exactly their period has passed, while
// the network read and the sync need more than it, so they come one tick later (70 s and 310 s).
TEST_F(AgentTest, TimersFollowTheirPeriods) {
  Connect();
  {
    // Set before the agent starts, so that the start-up read finds it. The same address must
    // appear as the network in status.json at the end.
    std::lock_guard l(sysdns.mu);
    sysdns.net.servers = {"192.0.2.53"};
  }
  Start();
  RunAgent();
  // Start-up: one sync, one heartbeat, one network read.
  EXPECT_EQ(CountReq("/api/vigrel/policy"), 1u);
  EXPECT_EQ(CountReq("/api/vigrel/heartbeat"), 1u);
  EXPECT_EQ(sysdns.reads, 1);

  // An urgent event would wake the loop by itself and spoil the zero count below; this one waits
  // in the queue for the periodic flush.
  agent->Event("bypass", "system-dns", "changed");  // not urgent
  for (int i = 1; i <= 5; ++i) Tick();
  EXPECT_EQ(CountReq("/api/vigrel/events"), 0u);
  Tick();  // 60 s: the flush
  EXPECT_EQ(CountReq("/api/vigrel/events"), 1u);
  EXPECT_EQ(sysdns.reads, 1);  // not yet past its 60 s
  Tick();  // 70 s
  EXPECT_EQ(sysdns.reads, 2);

  // Seven ticks have gone by, so these 22 bring the total to 290 s, one tick short of the
  // heartbeat.
  for (int i = 8; i <= 29; ++i) Tick();
  EXPECT_EQ(CountReq("/api/vigrel/heartbeat"), 1u);
  Tick();  // 300 s: the heartbeat is due (at least its period)
  EXPECT_EQ(CountReq("/api/vigrel/heartbeat"), 2u);
  EXPECT_EQ(CountReq("/api/vigrel/policy"), 1u);

  // The reload comes first in a tick: a deleted token is back before the
  // sync that is due in the same tick.
  auto cfg = config::Load(Dir());
  // Only the copy on disk loses its token here. The request and the file are both checked
  // afterwards: the sync must carry the token and the file must hold it again.
  cfg->token.clear();
  ASSERT_TRUE(cfg->Save(Dir()));
  Tick();  // 310 s: past the next sync
  auto policy = Account().Requests("/api/vigrel/policy");
  ASSERT_EQ(policy.size(), 2u);
  EXPECT_EQ(policy[1]["headers"]["authorization"], "Bearer " + token);
  EXPECT_EQ(config::Load(Dir())->token, token);

  // status.json is rewritten by every tick.
  Tick();
  auto st = agent::ReadStatus(Dir());
  ASSERT_TRUE(st);
  // Exact equality works because the test clock stands still between ticks.
  EXPECT_EQ(st->updated, clock.Now());
  EXPECT_EQ(st->network, std::vector<std::string>{"192.0.2.53"});
  ASSERT_TRUE(st->listen);
  EXPECT_EQ(*st->listen, std::vector<std::string>{"127.0.0.1:0"});
}

TEST_F(AgentTest, NextSyncFollowsThePolicyInterval) {
  // With a 60 s interval the first sync after start-up comes on tick 7, at 70 s. The next must be
  // more than 60 s after that one: tick 13, at 130 s, is still too early and tick 14, at 140 s,
  // syncs. A fixed grid of 60, 120 and so on would already have synced by tick 13.
  Connect({{"interval", 60}});
  Start();
  RunAgent();
  EXPECT_EQ(agent->interval(), seconds(60));
  for (int i = 0; i < 6; ++i) Tick();  // 60 s: not yet past
  EXPECT_EQ(CountReq("/api/vigrel/policy"), 1u);
  Tick();
  EXPECT_EQ(CountReq("/api/vigrel/policy"), 2u);
  for (int i = 0; i < 6; ++i) Tick();  // measured from the previous sync
  EXPECT_EQ(CountReq("/api/vigrel/policy"), 2u);
  Tick();
  EXPECT_EQ(CountReq("/api/vigrel/policy"), 3u);
}

TEST_F(AgentTest, UrgentSignalHasRoomForOne) {
  Connect();
  Start();
  // Raised before the loop runs: the second finds the first still pending.
  agent->Event("tamper", "policy", "one");
  agent->Event("tamper", "policy", "two");
  RunAgent();
  // No tick is given in this test, so the post can come only from the urgent signal, handled on
  // the loop's own thread.
  ASSERT_TRUE(Eventually([] { return CountReq("/api/vigrel/events") >= 1; }));
  // The absence of a second post can't be polled for, so the loop gets real time in which a second
  // signal would show itself.
  std::this_thread::sleep_for(milliseconds(300));
  auto posts = Account().Requests("/api/vigrel/events");
  ASSERT_EQ(posts.size(), 1u);
  // The signal is merged but the events are not: the single post carries both.
  EXPECT_EQ(posts[0]["json"]["events"].size(), 2u);
}

TEST(Mailbox, UrgentCoalesces) {
  agent::Mailbox m;
  EXPECT_TRUE(m.Urgent());
  EXPECT_FALSE(m.Urgent());
  m.Tick();
  m.Tick();
  // Wait takes a place to put a listener's result. No listener reports here, so r is never read.
  agent::ListenerResult r;
  std::stop_source stop;
  EXPECT_EQ(m.Wait(stop.get_token(), r), agent::Mailbox::Wake::Urgent);
  EXPECT_EQ(m.Wait(stop.get_token(), r), agent::Mailbox::Wake::Tick);
  stop.request_stop();
  // Tick was called twice and has been taken once, yet after the stop request Wait must answer
  // Stop.
  EXPECT_EQ(m.Wait(stop.get_token(), r), agent::Mailbox::Wake::Stop);
}

// A pin failure is itself recorded as a tamper event. If the one met during a flush asked for
// another flush, that flush would fail on the pin too, and the loop would keep itself awake
// without end.
TEST_F(AgentTest, TamperPinFailureInFlushAsksForNoFlush) {
  // An account address of the product's own domain is pinned; the test
  // service's certificate is not, so every request is refused by the pin.
  auto kit = testsupport::MakeTestCAKit(dir / "kit", {"lumivale.com"});
  FakeAccountProcess tls({"--tls-cert", kit.file("server-a.pem"), "--tls-key", kit.file("server-a.key")},
                         "lumivale.com");
  config::Config cfg;
  cfg.api = "https://lumivale.com:" + std::to_string(tls.Port());
  cfg.token = "tok";
  ASSERT_TRUE(cfg.Save(Dir()));
  agent::Deps deps = MakeDeps();
  // The test CA is accepted and the name is pointed at loopback, so the connection reaches the
  // test server and its certificate chain verifies. That leaves the pin as the reason for the
  // refusal.
  deps.transport.ca_file = kit.file("ca-a.pem");
  deps.transport.resolve = {"lumivale.com:" + std::to_string(tls.Port()) + ":127.0.0.1"};
  auto a = agent::New(Opts(), std::move(deps));
  ASSERT_TRUE(a);
  agent = std::move(*a);
  agent->Event("tamper", "policy", "x");  // asks for one flush
  RunAgent();
  ASSERT_TRUE(Eventually([&] { return logs.Count("report: ") >= 1; }));
  // Half a second of real time for a second flush to appear in the log, if one had been asked for.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(logs.Count("report: "), 1) << logs.All();
  int pins = 0;
  // Nothing could be posted, so the pin event is still in the queue and can be counted there.
  for (const auto& e : agent->queueCopy()) pins += e.host == "tls-pin";
  EXPECT_EQ(pins, 1);  // start-up sync and heartbeat met the pin too: one event per 600 s
}

// Binds UDP and TCP on a free loopback port, so a listener there fails.
class TakenPort {
 public:
  TakenPort() {
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still zero, so the kernel picks a free one. getsockname then writes it back
    // into a, and the UDP bind below reuses a to take the same number.
    bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp_, 1);
    socklen_t len = sizeof a;
    getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~TakenPort() {
    close(tcp_);
    close(udp_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int tcp_ = -1, udp_ = -1, port_ = 0;
};

// One address that can't be bound costs a log line, not the run: the agent goes on with the
// addresses that are left.
TEST_F(AgentTest, TakenAddressIsSkipped) {
  TakenPort taken;
  agent::Options o = Opts();
  o.listen = {taken.Address(), "127.0.0.1:0"};
  Start(o);
  RunAgent();
  // The list holds the address as configured, with port 0, not the port the kernel chose.
  EXPECT_EQ(agent->listening(), std::vector<std::string>{"127.0.0.1:0"});
  EXPECT_EQ(logs.Count("cannot answer DNS on " + taken.Address() + ": "), 1);
  EXPECT_EQ(logs.Count("filtering DNS on [127.0.0.1:0]"), 1);
}

TEST_F(AgentTest, ListenerThatDiesLeavesTheStatus) {
  std::atomic<bool> die{false};
  agent::Options o = Opts();
  o.listen = {"127.0.0.1:0", "dying"};
  agent::Deps d = MakeDeps();
  // The real address goes to the real server. "dying" is not an address at all: it stands for a
  // listener that runs until the test flips die and then returns an error.
  d.serve = [&](dns::Server& srv, std::stop_token st, const std::string& addr) -> Status {
    if (addr != "dying") return srv.Serve(st, addr);
    while (!die.load() && !st.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
    return Fail(Error("socket closed"));
  };
  auto a = agent::New(o, std::move(d));
  ASSERT_TRUE(a);
  agent = std::move(*a);
  RunAgent();
  // A listener counts as listening until its serve call returns, so "dying" is listed although it
  // has no socket.
  EXPECT_EQ(agent->listening(), (std::vector<std::string>{"127.0.0.1:0", "dying"}));
  die.store(true);
  // The loop learns of the death on its own thread, without a tick, so the list is polled. The
  // status file is read only after the tick that rewrites it.
  ASSERT_TRUE(Eventually([&] { return agent->listening().size() == 1; })) << logs.All();
  EXPECT_EQ(agent->listening(), std::vector<std::string>{"127.0.0.1:0"});
  Tick();
  auto s = agent::ReadStatus(Dir());
  ASSERT_TRUE(s && s->listen);
  EXPECT_EQ(*s->listen, std::vector<std::string>{"127.0.0.1:0"});
  // One working listener is enough to count as protected.
  EXPECT_TRUE(agent->GetStatus().protected_);
}

TEST_F(AgentTest, NoListenerEndsRun) {
  TakenPort taken;
  agent::Options o = Opts();
  o.listen = {taken.Address()};
  Start(o);
  // Run is called on the test's own thread because it must return by itself, without a stop
  // request.
  Status st = agent->Run(stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no DNS listener could start: " + taken.Address()), std::string::npos)
      << st.error().message();
  auto s = agent::ReadStatus(Dir());
  ASSERT_TRUE(s);
  // With no listener at all the field is absent from the status, rather than an empty list.
  EXPECT_FALSE(s->listen);
  EXPECT_EQ(s->problem, "Vigrel could not start: another program is using the DNS port (" +
                            taken.Address().substr(10) + ") on 127.0.0.1.");
}

// No tick is given between the event and the stop, so the one post can come only from the flush at
// shutdown.
TEST_F(AgentTest, StopFlushesAndReturnsNoError) {
  Connect();
  Start();
  RunAgent();
  agent->Event("bypass", "system-dns", "changed");
  EXPECT_EQ(CountReq("/api/vigrel/events"), 0u);
  StopAgent();
  EXPECT_TRUE(run_result) << run_result.error().message();
  EXPECT_EQ(CountReq("/api/vigrel/events"), 1u);
  EXPECT_TRUE(std::filesystem::exists(Dir() / "status.json"));  // left in place
}

// Guards that record what the loop asks of them.
class RecordingGuards final : public guards::Guards {
 public:
  explicit RecordingGuards(guards::Host& h) : host(h) {}
  void ApplyDNS() override { calls.push_back("apply"); }
  void RepairDNS() override { calls.push_back("repair"); }
  void Start() override {
    calls.push_back("start");
    // Set during Start so that the test can check these values in the very first heartbeat, which
    // proves that the guards start before it is sent.
    host.setHeartbeatFields({true, FromUnixMillis(1700000000000)});
  }
  bool Pass() override {
    calls.push_back("pass");
    // True on one pass only, the one whose number equals update_at. The default of -1 is never
    // reached, so such guards never report an update.
    return ++passes == update_at;
  }
  guards::Host& host;
  std::vector<std::string> calls;
  int passes = 0;
  int update_at = -1;
};

TEST_F(AgentTest, GuardsScheduleAndUpdateRestart) {
  Connect();
  RecordingGuards* g = nullptr;
  agent::Deps deps = MakeDeps();
  deps.guards = [&g](guards::Host& h) {
    auto p = std::make_unique<RecordingGuards>(h);
    p->update_at = 5;
    // A borrowed pointer: the agent owns the guards, so g may be used only while the agent lives.
    g = p.get();
    return p;
  };
  agent::Options o = Opts();
  o.system_dns = o.guards = true;
  auto a = agent::New(o, std::move(deps));
  ASSERT_TRUE(a);
  agent = std::move(*a);
  RunAgent();
  EXPECT_EQ(g->calls, (std::vector<std::string>{"apply", "start"}));
  auto hb = Account().Requests("/api/vigrel/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0]["json"]["firewall"], true);
  EXPECT_EQ(hb[0]["json"]["bootTime"], 1700000000000);

  agent->Event("bypass", "system-dns", "changed");
  for (int i = 0; i < 4; ++i) Tick();
  // The DNS check runs on the first tick and then every third.
  EXPECT_EQ(g->calls, (std::vector<std::string>{"apply", "start", "pass", "repair", "pass", "pass", "pass",
                                                "repair"}));
  Tick();  // the fifth pass reports an installed update
  // Joined without asking for a stop: the update alone must end the run.
  runner.join();
  ASSERT_FALSE(run_result);
  EXPECT_TRUE(Is(run_result.error(), agent::ErrUpdated));
  EXPECT_EQ(run_result.error().message(), "updated; restarting");
  // The fifth tick is at 50 s, before the 60 s flush is due, so this post was sent on the way out.
  EXPECT_EQ(CountReq("/api/vigrel/events"), 1u);  // flushed before leaving
}

TEST_F(AgentTest, EveryAndOnce) {
  Start();
  EXPECT_TRUE(agent->every("hosts", seconds(60)));
  EXPECT_FALSE(agent->every("hosts", seconds(60)));
  EXPECT_TRUE(agent->every("other", seconds(60)));
  // "hosts" has just been used up in every, so a table shared by both would refuse this call.
  EXPECT_TRUE(agent->once("hosts", seconds(60)));  // its own table
  clock.Advance(seconds(59));
  EXPECT_FALSE(agent->every("hosts", seconds(60)));
  clock.Advance(seconds(1));
  // The gate opens at exactly 60 s. The refused call at 59 s did not restart the period.
  EXPECT_TRUE(agent->every("hosts", seconds(60)));
  // once last passed 60 s ago, which is one second short of the 61 asked for.
  EXPECT_FALSE(agent->once("hosts", seconds(61)));
  clock.SetWall(clock.Now() - hours(3));  // a clock change does not reopen a gate
  EXPECT_FALSE(agent->every("hosts", seconds(60)));
}

// ---------------------------------------------------------------------------
// The service-control handler, against an in-memory service manager.

class MemoryManager final : public platform::ServiceManager {
 public:
  bool service = true;
  platform::ServiceControls controls;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::ServiceReport> reports;
  platform::ServiceExit exit;
  std::string name;

  bool IsService() override { return service; }
  // Runs the handler on the calling thread and returns only when it has finished, so exit is set
  // by the time the caller goes on.
  Status Dispatch(std::string_view n, platform::ServiceBody& h) override {
    name = std::string(n);
    exit = h.Execute(controls, [this](const platform::ServiceReport& r) {
      // Reports are added on the thread that runs the service while the test waits on another,
      // hence the lock and the notify.
      std::lock_guard l(mu);
      reports.push_back(r);
      cv.notify_all();
    });
    return Ok();
  }
  bool WaitReports(std::size_t n) {
    std::unique_lock l(mu);
    // n is the total since the start, not the number of new reports. After five seconds without
    // them the result is false.
    return cv.wait_for(l, seconds(5), [&] { return reports.size() >= n; });
  }
};

TEST(ServiceHandler, StopCancelsTheWork) {
  MemoryManager m;
  std::atomic<bool> cancelled{false};
  Status out;
  // RunAsService blocks until the service ends, so it needs a thread of its own while the test
  // plays the service manager.
  std::thread t([&] {
    EXPECT_TRUE(agent::RunAsService(m, "LumivaleVigrel",
                                    [&](std::stop_token st) {
                                      while (!st.stop_requested()) std::this_thread::sleep_for(milliseconds(5));
                                      cancelled = true;
                                      return Ok();
                                    },
                                    out));
  });
  ASSERT_TRUE(m.WaitReports(2));
  // Other must bring no report. The third report therefore belongs to Interrogate, and the total
  // of four at the end would expose an extra one.
  m.controls.Push(platform::ServiceControl::Other);
  m.controls.Push(platform::ServiceControl::Interrogate);
  ASSERT_TRUE(m.WaitReports(3));
  m.controls.Push(platform::ServiceControl::Stop);
  // After the join nothing else touches the reports or out, so they are read without the lock.
  t.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(out);
  EXPECT_EQ(m.name, "LumivaleVigrel");
  ASSERT_EQ(m.reports.size(), 4u);
  EXPECT_EQ(m.reports[0].state, platform::ServiceStartPending);
  EXPECT_EQ(m.reports[1].state, platform::ServiceRunning);
  EXPECT_TRUE(m.reports[1].accepts_stop);
  EXPECT_EQ(m.reports[2].state, platform::ServiceRunning);  // interrogate: the current state again
  EXPECT_EQ(m.reports[3].state, platform::ServiceStopPending);
  EXPECT_FALSE(m.exit.service_specific);
  EXPECT_EQ(m.exit.code, 0u);
}

// Work that ends without a stop control must still end the service. Success exits with plain code
// 0; an error, ErrUpdated included, exits with the service-specific code 1.
TEST(ServiceHandler, WorkEndingByItself) {
  struct Case {
    Status result;
    bool specific;
    std::uint32_t code;
  } cases[] = {
      {Ok(), false, 0},
      {Fail(agent::ErrUpdated), true, 1},
      {Failf("no DNS listener could start: x"), true, 1},
  };
  for (const auto& c : cases) {
    MemoryManager m;
    Status out;
    // The return value says only that the work ran as a service, so it is true even when the work
    // fails. The work's own result comes back in out.
    ASSERT_TRUE(agent::RunAsService(m, "LumivaleVigrel", [&](std::stop_token) { return c.result; }, out));
    EXPECT_EQ(bool(out), bool(c.result));
    EXPECT_EQ(m.exit.service_specific, c.specific);
    EXPECT_EQ(m.exit.code, c.code);
  }
}

TEST(ServiceHandler, ConsoleIsNotAService) {
  MemoryManager m;
  m.service = false;
  Status out;
  bool ran = false;
  // False tells the caller that there is no service manager, and the work must not have been
  // started.
  EXPECT_FALSE(agent::RunAsService(m, "LumivaleVigrel", [&](std::stop_token) {
    ran = true;
    return Ok();
  }, out));
  EXPECT_FALSE(ran);
  // The platform's real manager must agree that this test process was not started as a service.
  EXPECT_FALSE(platform::NativeServiceManager().IsService());
}

}  // namespace
