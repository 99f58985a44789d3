// Policy sync, acceptance, the periods, and the judgement of edits.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "core/files.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

// These sentences are compared in full with what the agent queues, so a change of wording in the
// agent has to be made here as well.
constexpr std::string_view kForged =
    "Vigrel received protection settings that weren't signed by Lumivale and ignored them. Someone may be "
    "running a fake server.";
constexpr std::string_view kOffAccount =
    "Vigrel's settings file was edited to take this device off its Lumivale account without the account's "
    "permission. Vigrel refused the change.";
constexpr std::string_view kRollback =
    "Vigrel's settings file was edited to put back older protection settings. Vigrel refused them; protection "
    "settings only come from your Lumivale account.";

constexpr std::string_view kRestored =
    "Vigrel's settings file was deleted or damaged outside Vigrel. Vigrel put back its own copy.";
constexpr std::string_view kReassigned =
    "Vigrel's settings file was edited to give a person on this device other protection settings. Vigrel refused "
    "the change; protection settings only come from your Lumivale account.";

// Reads the real clock, not the fixture's fake one, and returns Unix milliseconds as the policy
// documents use them.
std::int64_t NowMs() { return UnixMillis(WallClock::now()); }

// Counts entries still in the queue, so a flush between two calls lowers the result. The tests
// below take the difference around one step, because findings from earlier cases stay queued.
int CountEvents(agent::Agent& a, std::string_view host, std::string_view reason) {
  int n = 0;
  for (const auto& e : a.queueCopy()) n += e.host == host && e.category == "tamper" && e.reason == reason;
  return n;
}

// A sync fetches the signed policy, checks it, applies its settings and saves it together with the
// assignments and the device name.
TEST_F(AgentTest, SyncAppliesSignedPolicyAndAssignments) {
  Connect({{"settings", {{"gambling", false}}}, {"assignments", {{"alice", "kid"}}}, {"name", "Laptop"}});
  machine.SetUser("alice");
  Start();
  // The logged-in user has to be known before the sync, because the request names the users it
  // asks about.
  agent->watchUser();
  EXPECT_TRUE(agent->settings().gambling);
  agent->sync();
  EXPECT_FALSE(agent->settings().gambling);
  auto cfg = agent->configCopy();
  EXPECT_EQ(cfg.assignments.at("alice"), "kid");
  EXPECT_EQ(cfg.device_name, "Laptop");
  // The agent remembers the hash of the file it wrote itself. If the two differed, the next reload
  // would take its own save for someone's edit.
  EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
  auto req = Requests("/api/vigrel/policy");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["query"]["users"], "alice");
  EXPECT_TRUE(agent->decide("casino.example").verdict.allow);
}

// Whatever is wrong with the answer, the policy in force stays. Whether it also raises a finding
// depends on the fault: an unsigned or an older document is just logged, while a signature or
// device that doesn't fit is reported.
TEST_F(AgentTest, PolicyAnswersThatChangeNothing) {
  struct Case {
    const char* mode;
    bool tamper;         // the "policy" finding is raised
    const char* log;
  } cases[] = {
      {"unsigned", false, "policy sync: the server sent an unsigned policy; keeping the current one"},
      {"forged", true, "policy sync: signature does not verify"},
      {"emptysig", true, "policy sync: document is not signed"},
      {"badkid", true, "policy sync: unknown signing key"},  // another key id is no way out
      {"otherdevice", true, "policy sync: policy is for another device"},
      {"older", false, "rollback refused"},
  };
  Connect({{"settings", {{"gambling", false}}}});
  Start();
  agent->sync();
  auto before = agent->policyCopy();
  ASSERT_TRUE(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The account's real setting is turned to true in each round, so accepting the bad answer
    // would show at once as gambling being blocked again.
    Update({{"settings", {{"gambling", true}}}});
    Account().Fault("/api/vigrel/policy", {{"envelope", {{"mode", c.mode}}}});
    int events = CountEvents(*agent, "policy", kForged);
    std::string hash = config::FileHash(Dir());
    agent->sync();
    EXPECT_FALSE(agent->settings().gambling);
    EXPECT_EQ(agent->policyCopy()->issued_at, before->issued_at);
    // An equal file hash shows that a refused policy isn't saved either; otherwise it could come
    // into force at the next start.
    EXPECT_EQ(config::FileHash(Dir()), hash);
    EXPECT_EQ(CountEvents(*agent, "policy", kForged) - events, c.tamper ? 1 : 0);
    EXPECT_GE(logs.Count(c.log), 1) << logs.All();
  }
  agent->sync();  // no fault: the newest policy now applies
  EXPECT_TRUE(agent->settings().gambling);
}

// Protection must not lapse because the account can't be reached for a while, so a policy past its
// date still applies and is flagged as stale.
TEST_F(AgentTest, ExpiredPolicyIsAcceptedAndStale) {
  Connect({{"expiresAt", NowMs() - 1000}, {"settings", {{"adult", false}}}});
  Start();
  agent->sync();
  EXPECT_FALSE(agent->settings().adult);
  EXPECT_EQ(agent->issues(), std::vector<std::string>{"policy-stale"});
  // Zero stands for no expiry date, so the issue goes away with this policy.
  Update({{"expiresAt", 0}});
  agent->sync();
  EXPECT_TRUE(agent->issues().empty());
}

// Removal by the account has to clear the token, device id, policy, release, assignments and
// queue, and bring back the default settings. The device name may stay.
TEST_F(AgentTest, RemovedDeviceForgetsTheAccount) {
  Connect({{"settings", {{"adult", false}}}, {"assignments", {{"bob", "p1"}}}, {"name", "Den PC"}});
  {
    // The release is written before the agent starts, so it becomes part of the configuration that
    // the removal has to clean out.
    auto c = config::Load(Dir());
    c->release = config::Release{};
    c->release->code = "RC-7731-5590";
    ASSERT_TRUE(c->Save(Dir()));
  }
  Start();
  agent->sync();
  agent->enqueue(false, MakeBlock("x.example", "adult", clock.Now()));
  ASSERT_FALSE(agent->settings().adult);
  Account().Control({{"op", "remove_device"}, {"token", token}});
  // The account now refuses the token, and this sync takes the refusal as the removal.
  agent->sync();
  auto cfg = agent->configCopy();
  EXPECT_EQ(cfg.token, "");
  EXPECT_EQ(cfg.device_id, "");
  EXPECT_FALSE(cfg.policy);
  EXPECT_FALSE(cfg.release);
  EXPECT_TRUE(cfg.assignments.empty());
  EXPECT_EQ(cfg.device_name, "Den PC");
  EXPECT_FALSE(agent->policyCopy());
  EXPECT_EQ(agent->queued(), 0u);
  EXPECT_TRUE(agent->settings().adult);
  // Forgetting also rewrites the file, and the remembered hash has to move with it.
  EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
  auto saved = config::Load(Dir());
  EXPECT_EQ(saved->token, "");
  EXPECT_TRUE(saved->settings.adult);
  // The backup holds no copy of the revoked token or release code either.
  auto bak = ReadFile(Dir() / "config.json.bak");
  ASSERT_TRUE(bak);
  EXPECT_EQ(bak->find(token), std::string::npos);
  EXPECT_EQ(bak->find("RC-7731-5590"), std::string::npos);
  // Not connected any more: nothing is asked.
  agent->sync();
  agent->heartbeat("running");
  // Two requests: the first sync and the one that found out about the removal. The sync just above
  // added none.
  EXPECT_EQ(Requests("/api/vigrel/policy").size(), 2u);
  EXPECT_EQ(Requests("/api/vigrel/heartbeat").size(), 0u);
}

// Local-only outranks a token that is still in the file, and it holds for all three ways of
// sending: sync, heartbeat and flush.
TEST_F(AgentTest, LocalOnlySendsNothing) {
  config::Config cfg;
  cfg.api = Account().URL();
  cfg.token = "tok-unused";
  cfg.local_only = true;
  ASSERT_TRUE(cfg.Save(Dir()));
  Start();
  agent->sync();
  agent->heartbeat("running");
  agent->flush();
  EXPECT_TRUE(Requests("").empty());
}

// Periods from the account are limited before use. Values that are too short fall back to the
// default of 300 s, not to the nearest allowed one, while values that are too long are cut to the
// maximum.
TEST_F(AgentTest, Periods) {
  struct Case {
    Json fields;
    seconds interval, heartbeat;
  } cases[] = {
      {{{"interval", 30}, {"heartbeat", 30}}, 300s, 300s},
      {{{"interval", 60}, {"heartbeat", 60}}, 60s, 60s},
      {{{"interval", 100000}, {"heartbeat", 7200}}, 86400s, 3600s},
  };
  Connect();
  Start();
  EXPECT_EQ(agent->interval(), 300s);
  EXPECT_EQ(agent->heartbeatEvery(), 300s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    Update(c.fields);
    agent->sync();
    EXPECT_EQ(agent->interval(), c.interval);
    EXPECT_EQ(agent->heartbeatEvery(), c.heartbeat);
  }
  // The period is the signed document's, not the answer's unsigned copy.
  Update({{"interval", 600}});
  // The patch puts 120 into the envelope while the account itself says 600, so the result shows
  // which of the two was read.
  Account().Fault("/api/vigrel/policy", {{"envelope", {{"patch", {{"interval", 120}}}}}});
  agent->sync();
  EXPECT_EQ(agent->interval(), 120s);
}

// The first heartbeat goes out before the agent has learned anything, so its unknown values must
// be plain zeros. The second shows that they get filled in.
TEST_F(AgentTest, HeartbeatReportsState) {
  Connect({{"heartbeat", 120}});
  Start();
  agent->heartbeat("running");  // before any policy and any Date header
  agent->sync();
  agent->setIssue("firewall-off", true);
  agent->heartbeat("running");
  auto hb = Requests("/api/vigrel/heartbeat");
  ASSERT_EQ(hb.size(), 2u);
  const Json& first = hb[0]["json"];
  EXPECT_EQ(first["state"], "running");
  EXPECT_EQ(first["clockSkewMs"], 0);
  EXPECT_EQ(first["policyIssuedAt"], 0);
  EXPECT_EQ(first["protected"], true);
  EXPECT_EQ(first["dnsApplied"], true);  // system DNS handling is off
  EXPECT_EQ(first["issues"], Json::array());
  EXPECT_EQ(first["version"], "9.9.9+test");
  const Json& second = hb[1]["json"];
  EXPECT_EQ(second["policyIssuedAt"], agent->policyCopy()->issued_at);
  // One open issue is enough to report the device as not protected.
  EXPECT_EQ(second["protected"], false);
  EXPECT_EQ(second["issues"], Json::array({"firewall-off"}));
}

TEST_F(AgentTest, HeartbeatClockSkewFromServerDate) {
  Connect();
  Start();
  // The fake clock runs an hour ahead of the server's Date header.
  clock.SetWall(WallClock::now() + hours(1));
  // The server's time is learned from the reply to this request, so the heartbeat has to come
  // after it; without a reply the skew would be 0.
  agent->sync();
  agent->heartbeat("running");
  auto hb = Requests("/api/vigrel/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  std::int64_t skew = hb[0]["json"]["clockSkewMs"].get<std::int64_t>();
  // The skew is local time minus server time, so a clock that runs fast gives a positive number,
  // about 3,600,000 ms here. The 3 s of tolerance cover the whole seconds of the Date header and
  // the time the test takes.
  EXPECT_NEAR(static_cast<double>(skew), 3600e3, 3e3);
}

// With system_dns on, the state of the DNS settings goes into the heartbeat, and settings that
// don't use Vigrel also make the device unprotected.
TEST_F(AgentTest, SystemDNSAppliedInHeartbeat) {
  Connect();
  agent::Options o = Opts();
  o.system_dns = true;
  Start(o);
  sysdns.applied = false;
  agent->heartbeat("running");
  auto hb = Requests("/api/vigrel/heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0]["json"]["dnsApplied"], false);
  EXPECT_EQ(hb[0]["json"]["protected"], false);
}

// ---------------------------------------------------------------------------
// Edits of config.json.

trust::Envelope Approval(const std::string& device) {
  // The document names the device it releases. The tests below use a valid signature with the
  // right and with the wrong id to show that both have to fit.
  Json doc = {{"type", "uninstall"}, {"issuedAt", NowMs()}, {"deviceId", device}};
  return testsupport::Sign(EncodeJSON(doc));
}

// A connected device can't be taken off its account by editing the file. Each of these edits is
// undone on reload: the file gets its old values back, the policy stays in force and one finding
// is queued.
TEST_F(AgentTest, EditTakingDeviceOffItsAccountIsUndone) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
  } cases[] = {
      {"token deleted", [](config::Config& c) { c.token.clear(); }},
      {"another token", [](config::Config& c) { c.token = "tok-other"; }},
      {"another api", [](config::Config& c) { c.api = "http://127.0.0.1:1"; }},
      {"another device id", [](config::Config& c) { c.device_id = "someone-else"; }},
      {"local-only", [](config::Config& c) { c.local_only = true; }},
      {"release for another device", [](config::Config& c) {
         c.token.clear();
         c.release = config::Release{};
         c.release->approval = Approval("someone-else");
       }},
  };
  Connect({{"settings", {{"adult", false}}}});
  Start();
  agent->sync();
  agent->enqueue(false, MakeBlock("x.example", "adult", clock.Now()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the file the previous one left, so it also relies on that edit having
    // been fully undone.
    auto cfg = config::Load(Dir());
    ASSERT_TRUE(cfg);
    c.edit(*cfg);
    ASSERT_TRUE(cfg->Save(Dir()));
    int before = CountEvents(*agent, "config", kOffAccount);
    agent->reloadConfig();
    auto now = config::Load(Dir());
    EXPECT_EQ(now->token, token);
    EXPECT_EQ(now->device_id, device_id);
    EXPECT_FALSE(now->local_only);
    // Putting the file back is a write of the agent's own. With a stale hash the next reload would
    // judge the restored file again.
    EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
    EXPECT_EQ(CountEvents(*agent, "config", kOffAccount) - before, 1);
    EXPECT_FALSE(agent->settings().adult);
  }
}

// The counterpart to the test above: with a signed approval for this very device the same kind of
// edit is accepted, without a finding.
TEST_F(AgentTest, ReleasedDeviceMayLeave) {
  Connect({{"settings", {{"adult", false}}}});
  Start();
  agent->sync();
  agent->enqueue(false, MakeBlock("x.example", "adult", clock.Now()));
  auto cfg = config::Load(Dir());
  cfg->token.clear();
  cfg->local_only = true;
  cfg->local_settings.gambling = false;
  cfg->release = config::Release{};
  cfg->release->approval = Approval(device_id);
  ASSERT_TRUE(cfg->Save(Dir()));
  // Taken before the reload, so the comparison below shows that the agent left the file as the
  // user wrote it.
  std::string hash = config::FileHash(Dir());
  agent->reloadConfig();
  EXPECT_EQ(config::FileHash(Dir()), hash);  // adopted as written
  EXPECT_EQ(agent->cfgHash(), hash);
  EXPECT_TRUE(agent->localOnly());
  // Settings now come from local_settings, where gambling was turned off. The policy had turned
  // adult off; with the policy gone it is on again.
  EXPECT_FALSE(agent->settings().gambling);
  EXPECT_TRUE(agent->settings().adult);
  // The block queued while connected has no receiver any more and is dropped.
  EXPECT_EQ(agent->queued(), 0u);
  EXPECT_EQ(logs.Count("local-only mode on"), 1);
  for (const auto& e : agent->queueCopy()) EXPECT_NE(e.host, "config");
}

// Uses one file in three stages: never enrolled, enrolled once, and then local-only again. The
// device id alone makes the difference, as there is no token in any of them.
TEST_F(AgentTest, LocalOnlyOnlyWhenAllowed) {
  // Never enrolled: always allowed.
  config::Config cfg;
  cfg.api = Account().URL();
  ASSERT_TRUE(cfg.Save(Dir()));
  Start();
  auto c = config::Load(Dir());
  c->local_only = true;
  ASSERT_TRUE(c->Save(Dir()));
  agent->reloadConfig();
  EXPECT_TRUE(agent->localOnly());
  EXPECT_EQ(logs.Count("local-only mode on"), 1);
  // Enrolled once (a device id) but not connected: needs the release.
  c->local_only = false;
  c->device_id = "dev-old";
  ASSERT_TRUE(c->Save(Dir()));
  agent->reloadConfig();
  // Local-only is off in this write, so it ends normally. The refusal is tested by the next one,
  // with the device id already in place.
  EXPECT_FALSE(agent->localOnly());
  EXPECT_EQ(logs.Count("local-only mode off"), 1);
  c->local_only = true;
  ASSERT_TRUE(c->Save(Dir()));
  agent->reloadConfig();
  EXPECT_FALSE(agent->localOnly());
  // Refusing in memory is not enough; the file is corrected too, or the next reader would still
  // see local-only.
  EXPECT_FALSE(config::Load(Dir())->local_only);
}

// A policy can't be replaced or removed through the file. The agent compares it with the one it
// holds and puts its own back, together with the settings that belong to it.
TEST_F(AgentTest, RollbackOfThePolicyIsUndone) {
  Connect({{"settings", {{"gambling", false}}}});
  Start();
  agent->sync();
  // This envelope was really issued to this device and its signature is good, so only its age can
  // give it away.
  auto old_env = *agent->configCopy().policy;
  Update({{"settings", {{"gambling", false}, {"adult", false}}}});
  agent->sync();
  auto cur = agent->policyCopy();
  ASSERT_FALSE(agent->settings().adult);

  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
  } cases[] = {
      {"older valid policy", [&](config::Config& c) {
         c.policy = old_env;
         c.settings.adult = true;
       }},
      {"policy removed", [](config::Config& c) {
         c.policy.reset();
         c.settings = rules::DefaultSettings();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::Load(Dir());
    c.edit(*cfg);
    // The name is set by the account and is put back with the policy. The router switch belongs to
    // the device and is kept, so the repair must work field by field, not by restoring the whole
    // file.
    cfg->device_name = "Edited";
    cfg->router = true;  // an ordinary edit in the same write stays
    ASSERT_TRUE(cfg->Save(Dir()));
    int before = CountEvents(*agent, "config", kRollback);
    agent->reloadConfig();
    auto now = config::Load(Dir());
    // File and memory have to hold the same envelope; otherwise a restart would load a different
    // policy from the one in force.
    EXPECT_EQ(now->policy->payload, agent->configCopy().policy->payload);
    EXPECT_EQ(agent->policyCopy()->issued_at, cur->issued_at);
    EXPECT_FALSE(now->settings.adult);
    EXPECT_NE(now->device_name, "Edited");
    EXPECT_TRUE(now->router);
    EXPECT_FALSE(agent->settings().adult);
    EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
    EXPECT_EQ(CountEvents(*agent, "config", kRollback) - before, 1);
  }
}

// An edit that touches neither the account nor the policy is simply taken over: no rewrite, no
// finding, and it works without a restart.
TEST_F(AgentTest, OrdinaryEditsAreAdopted) {
  Connect();
  Start();
  agent->sync();
  auto cfg = config::Load(Dir());
  ASSERT_TRUE(cfg->SetPin("4321"));
  cfg->router = true;
  ASSERT_TRUE(cfg->Save(Dir()));
  std::string hash = config::FileHash(Dir());
  std::size_t before = agent->queued();
  agent->reloadConfig();
  EXPECT_EQ(agent->cfgHash(), hash);
  // The bytes are still those of the edit, so adopting it didn't write the file again.
  EXPECT_EQ(config::FileHash(Dir()), hash);
  EXPECT_TRUE(agent->configCopy().CheckPin("4321"));
  EXPECT_EQ(agent->queued(), before);
  // Unchanged file: nothing is read again.
  agent->reloadConfig();
  EXPECT_EQ(agent->cfgHash(), hash);
}

// The agent's own copy of config.json: deletion and damage while running,
// edits made while it was stopped, and a backup that holds only its writes.

std::string ReadText(const std::filesystem::path& p) {
  // A missing file reads as empty text, so a comparison fails cleanly instead of dereferencing
  // nothing.
  auto r = ReadFile(p);
  return r ? *r : std::string();
}

// A file that is gone or can't be parsed holds no edit to judge, so the agent writes back what it
// has in memory and reports it once.
TEST_F(AgentTest, MissingOrDamagedConfigIsPutBackFromMemory) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"damaged", [](const std::filesystem::path& p) { ASSERT_TRUE(WriteFileAtomic(p, "{\"token\":")); }},
      {"emptied", [](const std::filesystem::path& p) { ASSERT_TRUE(WriteFileAtomic(p, "")); }},
  };
  Connect({{"settings", {{"adult", false}}}});
  Start();
  agent->sync();
  const std::string good = ReadText(Dir() / "config.json");
  const auto path = Dir() / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = CountEvents(*agent, "config", kRestored);
    c.spoil(path);
    agent->reloadConfig();
    // The restored file is equal byte for byte, so nothing from the last sync is lost.
    EXPECT_EQ(ReadText(path), good);
    EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
    EXPECT_EQ(CountEvents(*agent, "config", kRestored) - before, 1);
    EXPECT_FALSE(agent->settings().adult);
    // The file is sound again, so a second reload has nothing to report.
    agent->reloadConfig();
    EXPECT_EQ(CountEvents(*agent, "config", kRestored) - before, 1);
  }
  // A path that cannot be written is one finding, not one every tick.
  std::filesystem::remove(path);
  // A directory in the file's place makes each attempt to write it fail. Three reloads stand for
  // three ticks of the agent.
  std::filesystem::create_directory(path);
  int before = CountEvents(*agent, "config", kRestored);
  for (int i = 0; i < 3; ++i) agent->reloadConfig();
  EXPECT_EQ(CountEvents(*agent, "config", kRestored) - before, 1);
  std::filesystem::remove(path);
  // The agent keeps trying although it has stopped reporting, so the file comes back as soon as
  // the path is free.
  agent->reloadConfig();
  EXPECT_EQ(ReadText(path), good);
}

// Assignments decide which protection a person gets, so while the device is connected they come
// from the account. The changed entry is put back and the rest of the edit is kept.
TEST_F(AgentTest, EditOfAssignmentsIsRefusedWhileConnected) {
  Connect({{"assignments", {{"bob", "kid"}}}});
  Start();
  agent->sync();
  ASSERT_EQ(agent->configCopy().assignments.at("bob"), "kid");
  auto cfg = config::Load(Dir());
  cfg->assignments["bob"] = "adult";
  cfg->router = true;  // the rest of the edit stands
  ASSERT_TRUE(cfg->Save(Dir()));
  agent->reloadConfig();
  EXPECT_EQ(config::Load(Dir())->assignments.at("bob"), "kid");
  EXPECT_EQ(agent->configCopy().assignments.at("bob"), "kid");
  EXPECT_TRUE(agent->configCopy().router);
  EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
  EXPECT_EQ(CountEvents(*agent, "config", kReassigned), 1);
}

// What was written while the agent was stopped is judged at its next start
// against the agent's own copy, as if it had been written while it ran.
TEST_F(AgentTest, EditsWhileStoppedAreJudgedAtStart) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> edit;
    std::string_view finding;  // empty: adopted
    bool token_kept;
  } cases[] = {
      {"token removed", [](const std::filesystem::path& d) {
         auto c = config::Load(d);
         c->token.clear();
         c->local_only = true;
         ASSERT_TRUE(c->Save(d));
       }, kOffAccount, true},
      {"deleted", [](const std::filesystem::path& d) { std::filesystem::remove(d / "config.json"); }, kRestored,
       true},
      {"assignments", [](const std::filesystem::path& d) {
         auto c = config::Load(d);
         c->assignments["bob"] = "adult";
         ASSERT_TRUE(c->Save(d));
       }, kReassigned, true},
      {"ordinary edit", [](const std::filesystem::path& d) {
         auto c = config::Load(d);
         c->router = true;
         ASSERT_TRUE(c->Save(d));
       }, "", true},
  };
  Connect({{"assignments", {{"bob", "kid"}}}});
  Start();
  agent->sync();
  // The agent is gone before the first edit, so no reload can see it and the judging is left to
  // the next start.
  agent.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadText(Dir() / "config.json");
    c.edit(Dir());
    Start();
    auto cfg = config::Load(Dir());
    EXPECT_EQ(cfg->token, token);
    EXPECT_FALSE(cfg->local_only);
    EXPECT_EQ(cfg->assignments.at("bob"), "kid");
    EXPECT_EQ(agent->configCopy().token, token);
    EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
    if (c.finding.empty()) {
      // The router switch stays and nothing is queued: a start adopts an ordinary edit just as a
      // reload does.
      EXPECT_TRUE(cfg->router);
      EXPECT_EQ(agent->queued(), 0u);
    } else {
      // In these cases the whole file is back to what it was, not just the field in question.
      EXPECT_EQ(ReadText(Dir() / "config.json"), before);
      EXPECT_EQ(CountEvents(*agent, "config", c.finding), 1);
      // Queued for the account, which hears of it at the first flush.
      agent->flush();
      int sent = 0;
      for (const auto& e : Events()) sent += e["host"] == "config" && e["reason"] == c.finding;
      EXPECT_EQ(sent, 1);
      // Clears the recorded requests, so the next case counts its own events and not these.
      Account().Reset();
    }
    // The backup never holds the refused edit.
    auto bak = config::DecodeConfig(ReadText(Dir() / "config.json.bak"));
    ASSERT_TRUE(bak);
    EXPECT_EQ(bak->token, token);
    // Stops the agent again, so the next edit also happens while nothing is watching the file.
    agent.reset();
  }
}

// With no own copy there is nothing to compare the file with. It becomes the starting point
// without a finding, and the own copy is made from it.
TEST_F(AgentTest, FirstStartWithoutOwnCopyTakesTheFile) {
  // A configuration as an older build left it: local-only without the
  // account's release is still refused, the rest is taken as it is.
  Connect();
  auto c = config::Load(Dir());
  c->router = true;
  ASSERT_TRUE(c->Save(Dir()));
  // Checks the starting condition: Connect prepares a config.json but no own copy. If that
  // changed, this test would no longer cover a first start.
  ASSERT_FALSE(std::filesystem::exists(Dir() / "config.json.agent"));
  const std::string bytes = ReadText(Dir() / "config.json");
  Start();
  EXPECT_EQ(agent->queued(), 0u);
  EXPECT_TRUE(agent->configCopy().router);
  auto own = config::ReadOwnCopy(Dir());
  ASSERT_TRUE(own && *own);
  // The start added a hash key, so the file no longer has the bytes it began with. The own copy
  // has to match the file as it is now.
  EXPECT_EQ((*own)->hash, config::FileHash(Dir()));
  EXPECT_EQ(agent->cfgHash(), config::FileHash(Dir()));
  EXPECT_NE(ReadText(Dir() / "config.json").find("\"hashKey\""), std::string::npos) << "and the key is made";
  (void)bytes;
}

// A save writes the own copy before config.json. If it stops between the two, the file is simply
// one step behind, and the next start finishes the save instead of reporting an edit.
TEST_F(AgentTest, SaveCutShortIsCompletedAtStart) {
  Connect();
  Start();
  agent->sync();
  agent.reset();
  const std::string older = ReadText(Dir() / "config.json");
  // The agent's next save got as far as its own copy.
  auto c = config::DecodeConfig(older);
  c->device_name = "Renamed";
  auto bytes = c->Encode();
  ASSERT_TRUE(config::SaveOwn(Dir(), *bytes));
  // Puts the older text in config.json, so just the own copy holds the new name, as after an
  // interruption.
  ASSERT_TRUE(WriteFileAtomic(Dir() / "config.json", older));
  Start();
  // The newer version wins and nothing is queued, since nobody edited anything.
  EXPECT_EQ(ReadText(Dir() / "config.json"), *bytes);
  EXPECT_EQ(agent->queued(), 0u);
}

TEST_F(AgentTest, DamagedOwnCopyIsAFinding) {
  Connect();
  Start();
  agent->sync();
  agent.reset();
  // The JSON itself is well formed, but "00" can't be a SHA-256 digest, so the copy fails its own
  // check.
  ASSERT_TRUE(WriteFileAtomic(Dir() / "config.json.agent", "{\"sha256\":\"00\",\"previous\":\"\",\"config\":\"{}\"}"));
  Start();
  // A damaged copy can't be used to judge config.json, so the file is taken as it stands and the
  // device stays connected.
  EXPECT_EQ(agent->configCopy().token, token);
  int n = 0;
  // Counts by host alone, whatever the reason says, so one finding is the total for the whole
  // start.
  for (const auto& e : agent->queueCopy()) n += e.host == "config";
  EXPECT_EQ(n, 1);
  auto own = config::ReadOwnCopy(Dir());
  ASSERT_TRUE(own && *own) << "replaced by a sound one";
}

}  // namespace
