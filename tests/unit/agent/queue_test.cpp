// Block records, the event queue and its sending.
#include <gtest/gtest.h>

#include <map>

#include "agent_fixture.h"
#include "core/files.h"
#include "intel/privacy.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

// The queue entry and the history entry of one block differ on purpose: the queue feeds the
// account and hides hosts of private categories, while the history stays on the device.
TEST_F(AgentTest, PrivateHostsAreHashedOnTheWayOutOnly) {
  Connect({{"settings", {{"private", {"adult"}}}}});
  Start();
  // The private categories come with the policy, so the blocks must be recorded after this sync;
  // before it, "adult" would not count as private.
  agent->sync();
  WallTime t = clock.Now();
  agent->record(MakeBlock("porn.example", "adult", t));
  agent->record(MakeBlock("casino.example", "gambling", t));
  agent->Event("tamper", "policy", "tamper reason");

  auto q = agent->queueCopy();
  ASSERT_EQ(q.size(), 3u);
  // The hash is keyed with the device's own hash_key, so the expected value has to be worked out
  // with the key this agent holds, not with a constant.
  std::string key = agent->configCopy().hash_key;
  EXPECT_EQ(q[0].host, "");
  EXPECT_EQ(q[0].host_hash, intel::HashHost(key, "porn.example"));
  EXPECT_EQ(q[0].host_hash.size(), 16u);
  EXPECT_EQ(q[1].host, "casino.example");
  EXPECT_EQ(q[1].host_hash, "");
  // For an Event the host field carries the subject, here "policy". Its category "tamper" is not
  // on the private list, so it goes out in plain form.
  EXPECT_EQ(q[2].host, "policy");
  EXPECT_EQ(q[0].rules, rules::RulesVersion());

  // History comes newest first while the queue is oldest first, so hist[2] and q[0] are the same
  // block.
  auto hist = Logged(10);
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[2].block.host, "porn.example");  // the history keeps the plain host
  // sent_as notes in what form the host was queued. With the hash beside it, a history line can be
  // matched to what the account was told.
  EXPECT_EQ(hist[2].sent_as, "hashed:" + q[0].host_hash);
  EXPECT_EQ(hist[1].sent_as, "host");
}

// Both categories are private here, so an ordinary record of vpn.example would be hashed. The
// alert is a separate "tamper" entry raised by record() once the attempts add up.
TEST_F(AgentTest, RepeatedBypassAttemptsRaiseOneUrgentAlert) {
  Connect({{"settings", {{"private", {"bypass", "vpn"}}}}});
  Start();
  agent->sync();
  WallTime t = clock.Now();
  for (int i = 0; i < 6; ++i) {
    // The attempts are spaced by the block's own time, not by moving the clock. They fall at t to
    // t + 5 minutes, so all six lie inside one ten-minute window.
    auto b = MakeBlock("vpn.example", "vpn", t + minutes(i));
    agent->record(b);
  }
  auto q = agent->queueCopy();
  // Five lookups a minute apart (the first of each 60 s is not a repeat),
  // one alert; the sixth makes no second alert within the hour.
  int alerts = 0;
  for (const auto& e : q) {
    if (e.category != "tamper") continue;
    ++alerts;
    EXPECT_EQ(e.host, "vpn.example");  // urgent records always carry the plain host
    EXPECT_NE(e.reason.find("5 in the last 10 minutes"), std::string::npos) << e.reason;
  }
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(logs.Count("Repeated attempts to reach vpn.example"), 1);
}

// The cap of 1000 applies to ordinary blocks. Tamper records and urgent ones go in above it, so a
// flood of blocks can't crowd out a warning.
TEST_F(AgentTest, QueueCapKeepsTamperAndUrgent) {
  Connect();
  Start();
  WallTime t = clock.Now();
  for (int i = 0; i < 1000; ++i) agent->enqueue(false, MakeBlock("h" + std::to_string(i) + ".example", "adult", t));
  EXPECT_EQ(agent->queued(), 1000u);
  // The newcomer is the one turned away, not the oldest entry. It still reaches the history,
  // marked "none" because the account will not hear of it.
  agent->enqueue(false, MakeBlock("over.example", "adult", t));
  EXPECT_EQ(agent->queued(), 1000u);
  EXPECT_EQ(Logged(1)[0].sent_as, "none");
  // This one is not urgent and passes the full queue by its category alone; the next is urgent as
  // well. Together they make 1000 + 2 = 1002.
  agent->enqueue(false, MakeBlock("system-dns", "tamper", t));
  agent->enqueue(true, MakeBlock("alert.example", "tamper", t));
  EXPECT_EQ(agent->queued(), 1002u);
  EXPECT_EQ(Logged(1)[0].sent_as, "host");
}

// Without an account nothing would ever empty the queue, so the block goes to the history alone.
TEST_F(AgentTest, NothingQueuedWithoutAccount) {
  config::Config cfg;
  cfg.api = Account().URL();
  cfg.local_only = true;
  ASSERT_TRUE(cfg.Save(Dir()));
  Start();
  agent->record(MakeBlock("porn.example", "adult", clock.Now()));
  EXPECT_EQ(agent->queued(), 0u);
  auto hist = Logged(5);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].sent_as, "none");
}

// Hashing needs a key, so a reload that finds none makes a new one instead of hashing with an
// empty key.
TEST_F(AgentTest, HashKeyRemadeWhenAnEditDropsIt) {
  Connect({{"settings", {{"private", {"adult"}}}}});
  Start();
  agent->sync();
  auto cfg = config::Load(Dir());
  cfg->hash_key.clear();
  ASSERT_TRUE(cfg->Save(Dir()));
  agent->reloadConfig();
  std::string key = agent->configCopy().hash_key;
  ASSERT_EQ(key.size(), 64u);
  // The new key must also be in the file. If it lived in memory alone, the next start would make
  // another and the same host would get a different hash.
  EXPECT_EQ(config::Load(Dir())->hash_key, key);
  agent->record(MakeBlock("porn.example", "adult", clock.Now()));
  EXPECT_EQ(agent->queueCopy()[0].host_hash, intel::HashHost(key, "porn.example"));
}

// One flush keeps posting until the queue is empty: 250 events go out as 100 + 100 + 50, oldest
// first. The last batch starts at h200, so its index 49 is h249.
TEST_F(AgentTest, FlushSendsInBatchesOfHundred) {
  Connect();
  Start();
  WallTime t = clock.Now();
  for (int i = 0; i < 250; ++i) agent->enqueue(false, MakeBlock("h" + std::to_string(i) + ".example", "adult", t));
  agent->flush();
  auto posts = Requests("/api/vigrel/events");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0]["json"]["events"].size(), 100u);
  EXPECT_EQ(posts[1]["json"]["events"].size(), 100u);
  EXPECT_EQ(posts[2]["json"]["events"].size(), 50u);
  EXPECT_EQ(posts[0]["json"]["events"][0]["host"], "h0.example");
  EXPECT_EQ(posts[2]["json"]["events"][49]["host"], "h249.example");
  EXPECT_EQ(agent->queued(), 0u);
}

// What a failure does to the queue depends on its kind. A 400 will not get better by repeating, so
// that batch is dropped; a 503 or a broken connection may pass, so the events stay.
TEST_F(AgentTest, FlushFailures) {
  struct Case {
    const char* name;
    Json fault;
    std::size_t left;    // events still queued afterwards
    const char* log;     // a line that must appear
  } cases[] = {
      {"refused for good: dropped, the rest sent", {{"status", 400}}, 0, "report rejected, dropping 100 events: fake failure 400"},
      {"server error: kept", {{"status", 503}}, 150, "report: fake failure 503"},
      {"transport error: kept", {{"close", true}}, 150, "report: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account().Reset();
    // A directory and device for each case keep one case's leftover queue, history and config out
    // of the next.
    testsupport::TempDir d;
    config::Config cfg;
    cfg.api = Account().URL();
    cfg.token = Account().Device({{"id", std::string("dev-flush-") + c.name}})["token"].get<std::string>();
    ASSERT_TRUE(cfg.Save(d.path()));
    agent::Options o = Opts();
    o.dir = d.path();
    auto a = agent::New(o, MakeDeps());
    ASSERT_TRUE(a);
    for (int i = 0; i < 150; ++i) (*a)->enqueue(false, MakeBlock("h" + std::to_string(i), "adult", clock.Now()));
    // The fault hits one request. With status 400 the first batch of 100 is dropped and the other
    // 50 are sent, leaving 0; with 503 the flush stops at the first batch and all 150 remain.
    Account().Fault("/api/vigrel/events", c.fault);
    (*a)->flush();
    EXPECT_EQ((*a)->queued(), c.left);
    EXPECT_GE(logs.Count(c.log), 1) << logs.All();
  }
}

// The history says "sent" only for what the account acknowledged; the rest
// waits, or says it was refused or never sent, also across a restart.
TEST_F(AgentTest, HistoryTellsWhatReachedTheAccount) {
  Connect();
  records::AppendLog(Dir(), MakeBlock("older-build.example", "adult", clock.Now()), "host");  // no number
  Start();
  // Log writes may still be pending when enqueue or flush returns, so the helper waits for them
  // before reading. The map is keyed by host, so each host may be used once in this test.
  auto states = [&] {
    std::map<std::string, std::string> out;
    agent->waitWrites();
    for (const auto& e : agent->History(50)) out[e.host] = e.delivery;
    return out;
  };
  auto add = [&](const char* host) { agent->enqueue(false, MakeBlock(host, "adult", clock.Now())); };
  add("a.example");
  add("b.example");
  Account().Fault("/api/vigrel/events", {{"status", 503}});
  agent->flush();
  EXPECT_EQ(states()["a.example"], "waiting");
  // The fault is used up by now, so the same two events go out on this second try and change from
  // waiting to sent.
  agent->flush();
  EXPECT_EQ(states()["b.example"], "sent");
  add("c.example");
  Account().Fault("/api/vigrel/events", {{"status", 400}});
  // The 400 drops c for good, and the history has to say so instead of leaving it waiting.
  agent->flush();
  add("d.example");
  agent.reset();  // d was queued, and a process that ends loses its queue

  // The new agent starts with an empty queue and has to tell from the log alone which old lines
  // were sent, refused or lost.
  Start();
  add("e.example");
  auto s = states();
  EXPECT_EQ(s["older-build.example"], "") << "lines of older builds keep their old reading";
  EXPECT_EQ(s["a.example"], "sent");
  EXPECT_EQ(s["c.example"], "rejected");
  EXPECT_EQ(s["d.example"], "unsent");
  EXPECT_EQ(s["e.example"], "waiting");
  // Sending e moves the acknowledged number beyond d's. A reader that took every lower number as
  // sent would now get d wrong.
  agent->flush();
  s = states();
  EXPECT_EQ(s["e.example"], "sent");
  EXPECT_EQ(s["d.example"], "unsent") << "the watermark passing it does not make it sent";

  // Leaving the account drops what waits.
  add("f.example");
  Account().Control({{"op", "remove_device"}, {"token", token}});
  // The sync is where the agent learns of the removal; it then empties the queue, and f can no
  // longer be delivered.
  agent->sync();
  EXPECT_EQ(states()["f.example"], "unsent");
}

// A removal can show up first in the answer to a flush. The flush then runs a sync, and that sync
// does the forgetting.
TEST_F(AgentTest, DisconnectedWhileFlushingForgetsTheAccount) {
  Connect();
  Start();
  agent->sync();
  agent->enqueue(false, MakeBlock("a.example", "adult", clock.Now()));
  Account().Control({{"op", "remove_device"}, {"token", token}});
  agent->flush();
  EXPECT_EQ(Requests("/api/vigrel/events").size(), 1u);
  // One policy request comes from the sync at the top, the second from the one started by the
  // refused flush.
  EXPECT_EQ(Requests("/api/vigrel/policy").size(), 2u);  // the sync that followed
  EXPECT_EQ(agent->queued(), 0u);
  EXPECT_EQ(agent->configCopy().token, "");
  EXPECT_EQ(logs.Count("device removed from its Lumivale account; enforcing defaults"), 1);
}

// The spool file takes events written without going through the agent. A flush moves them into the
// queue and the history, sends them and deletes the file.
TEST_F(AgentTest, SpoolIsReadAtFlush) {
  Connect();
  Start();
  ASSERT_TRUE(records::Spool(Dir(), "tamper", "uninstall", "wrong code", clock.Now()));
  // The bad line sits between two good ones to show that reading goes on after it. It is skipped
  // and leaves neither an event nor a history line.
  ASSERT_TRUE(AppendLine(Dir() / "spool.jsonl", "not json"));
  ASSERT_TRUE(records::Spool(Dir(), "bypass", "system-dns", "changed", clock.Now()));
  agent->flush();
  auto ev = Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["host"], "uninstall");
  EXPECT_EQ(ev[1]["host"], "system-dns");
  EXPECT_FALSE(std::filesystem::exists(Dir() / "spool.jsonl"));
  EXPECT_EQ(Logged(5).size(), 2u);
}

// The limit is enforced inside the callback that client() installs, so repeated failures don't
// fill the queue with the same finding.
TEST_F(AgentTest, AccountPinFailureAtMostEveryTenMinutes) {
  Connect();
  Start();
  auto c = agent->client();
  ASSERT_TRUE(c.on_pin_failure);
  c.on_pin_failure("lumivale.com");
  c.on_pin_failure("lumivale.com");
  clock.Advance(seconds(599));
  c.on_pin_failure("lumivale.com");
  EXPECT_EQ(agent->queued(), 1u);
  // This makes 601 s since the reported failure but 2 s since the last suppressed one. The second
  // event shows that suppressed calls don't restart the ten minutes.
  clock.Advance(seconds(2));
  c.on_pin_failure("lumivale.com");
  auto q = agent->queueCopy();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].host, "tls-pin");
  EXPECT_EQ(q[0].category, "tamper");
  EXPECT_EQ(q[0].reason,
            "The Lumivale server's certificate wasn't from a trusted authority, so Vigrel refused to talk to it. "
            "Something may be intercepting this device's traffic.");
}

}  // namespace
