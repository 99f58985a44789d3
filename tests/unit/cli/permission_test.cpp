// Removal permission over the fake account service: which check applies,
// what is counted, what is queued for the account and what the user reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "records/spool.h"
#include "cli/permission.h"
#include "config/kdf.h"
#include "support/fake_account/fake_account.h"
#include "unit/cli/fake_platform.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeAccountProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks who may remove the program or change its settings by calling checkRemoval, checkPIN and
// needAdmin directly. A connected device is built by registering it with a fake account service,
// fetching its signed policy and accepting that into a configuration, which the check can then use
// online or, when the service fails, offline. The count of wrong attempts and the queued reports
// live in each test's own directory, and the tests read them back from there. The clock is a fake
// one, so a lock can be waited out at once.
constexpr const char* kToken = "tok-perm";
// The dash disappears when the code is normalised, so a release holding K7Q2ZZ shows that the
// normalised form was kept.
constexpr const char* kCode = "K7Q2-ZZ";

class Permission : public ::testing::Test {
 protected:
  // One service process is started for the whole suite and shared by its tests, which is why SetUp
  // resets it before each of them.
  static void SetUpTestSuite() { fa_ = std::make_unique<FakeAccountProcess>(); }
  static void TearDownTestSuite() { fa_.reset(); }

  void SetUp() override {
    fa_->Reset();
    dir = fs::temp_directory_path() / ("vigrel-perm-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Standard output and errors share this one stream, so printed() returns both in the order
    // they were written.
    out = std::tmpfile();
    env.config_dir = dir;
    env.out = out;
    env.err = out;
  }
  void TearDown() override {
    std::fclose(out);
    fs::remove_all(dir);
  }

  // A connected device whose signed policy carries the offline check for
  // kCode, and which the service approves kCode for online.
  config::Config connectedDevice(Json guardian = nullptr) {
    // The counter is static and the service outlives the single test, so each call gets a token
    // not used before: tok-perm1, then tok-perm2, and so on.
    const std::string token = kToken + std::to_string(++devices_);
    // The offline check is a salted hash of the normalised code, so a typed code has to be
    // normalised the same way before it can match. It expires 86,400,000 ms, or 24 hours, from
    // now.
    Json fields = {{"token", token},
                   {"id", "dev-perm"},
                   {"name", "Kitchen PC"},
                   {"uninstallCodes", {kCode}},
                   {"uninstall", {{"salt", "s1"}, {"hash", config::derive(config::NormalizeCode(kCode), "s1")},
                                  {"expiresAt", UnixMillis(WallClock::now()) + 86'400'000}}}};
    // Without a guardian the key is left out altogether instead of being sent as null.
    if (!guardian.is_null()) fields["guardian"] = guardian;
    fa_->Device(fields);
    config::Config cfg;
    cfg.api = fa_->URL();
    cfg.token = token;
    cfg.device_id = "dev-perm";
    cfg.device_name = "Kitchen PC";
    account::Client c;
    c.api = cfg.api;
    c.token = cfg.token;
    account::PolicyResponse resp;
    // These are EXPECT checks because the function returns a value, and gtest's ASSERT macros need
    // a function returning void.
    EXPECT_TRUE(c.Policy({}, resp));
    EXPECT_TRUE(cfg.AcceptPolicy(&*resp.signed_policy));
    fa_->Reset();
    return cfg;
  }

  // Reads from the beginning of the stream, so the result is everything printed so far in the test
  // and not just the latest part.
  std::string printed() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) s += buf;
    return s;
  }
  std::int64_t fails() { return config::LoadLockout(dir).fails; }
  // Reading the spool also empties it, so a later call returns only what was queued since. The
  // local list hides the fixture's stream of the same name.
  std::vector<std::string> spooled() {
    std::vector<std::string> out;
    for (const auto& b : records::ReadSpool(dir)) out.push_back(b.category + "|" + b.host + "|" + b.reason);
    return out;
  }

  static std::unique_ptr<FakeAccountProcess> fa_;
  static inline int devices_ = 0;
  fs::path dir;
  std::FILE* out = nullptr;
  testing::FakePlatform fake;
  // Starts at the real time because the policy's expiry is set from the real clock; it must come
  // before env, which is initialised from it.
  FakeClock clock{WallClock::now()};
  Env env{.platform = fake.platform, .config_dir = {}, .clock = clock, .transport = {}};
};
std::unique_ptr<FakeAccountProcess> Permission::fa_;

TEST_F(Permission, ConnectedDeviceByUninstallCode) {
  struct Case {
    const char* name;
    std::string code;
    Json fault;  // on /api/vigrel/uninstall
    std::string error;  // empty: permitted
    // The number of failed attempts on record after the case. When it is not zero, one report must
    // also have been queued.
    std::int64_t counted;
    bool offline;  // the release holds the policy and code
  };
  // The service's own verdict on a code is final, and a wrong code is counted. A 503, 500, 401 or
  // 408, or an approval with a forged signature, sends the check to the policy held on the device.
  // A 429 is final too, but it says nothing about the code: its text is passed on, nothing is
  // counted and the offline check is not tried.
  const std::vector<Case> cases = {
      {"right, online", kCode, nullptr, "", 0, false},
      {"wrong, online", "WRONG1", nullptr, "the uninstall code is wrong", 1, false},
      {"right, service down", kCode, {{"status", 503}}, "", 0, true},
      {"right, 401 goes offline", kCode, {{"status", 401}}, "", 0, true},
      {"right, 408 goes offline", kCode, {{"status", 408}}, "", 0, true},
      {"wrong, service down", "WRONG1", {{"status", 500}}, "the uninstall code (checked offline: ", 1, false},
      {"rate-limited", kCode, {{"status", 429}, {"body", {{"error", "slow down"}}}}, "slow down", 0, false},
      {"forged approval goes offline", kCode, {{"envelope", {{"mode", "forged"}}}}, "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = connectedDevice();
    // The cases share one directory, so the count and the spool left by the case before are
    // cleared first.
    config::LoadLockout(dir).Reset(dir);
    (void)records::ReadSpool(dir);
    // Set only after connectedDevice has fetched its policy, so the fault meets the removal check
    // and not the preparation.
    if (!c.fault.is_null()) fa_->Fault("/api/vigrel/uninstall", c.fault);
    auto r = checkRemoval(env, dir, cfg, c.code, "");
    if (c.error.empty()) {
      // The result has two layers: an error or a success, and inside a success an optional
      // release. A connected device must get a release, so both are checked.
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->has_value());
      // The release carries one kind of proof: the service's approval when it was reached, or else
      // the stored policy together with the code.
      EXPECT_EQ((*r)->approval.has_value(), !c.offline);
      EXPECT_EQ((*r)->policy.has_value(), c.offline);
      if (c.offline) {
        EXPECT_EQ((*r)->code, "K7Q2ZZ");
      }
      EXPECT_TRUE((*r)->Releases("dev-perm"));
      EXPECT_TRUE(spooled().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
      if (c.counted) {
        const std::string& msg = r.error().message();
        // Cuts out the words between the leading article and the verdict. In "the uninstall code
        // is wrong" the verdict starts at 18, so 14 characters from position 4 give "uninstall
        // code". Offline, the remark in brackets comes along, and the report must hold it as well.
        const std::string what = msg.substr(4, msg.rfind(" is wrong") - 4);
        EXPECT_THAT(spooled(), ::testing::ElementsAre("tamper|uninstall|Someone tried to remove Vigrel with a wrong " +
                                                      what + "."));
      } else {
        EXPECT_TRUE(spooled().empty());
      }
    }
    EXPECT_EQ(fails(), c.counted);
  }
}

TEST_F(Permission, ConnectedDeviceWithoutACodeNeedsTheGuardian) {
  const auto now = UnixMillis(WallClock::now());
  // No permission: refused with the device named, nothing counted.
  config::Config cfg = connectedDevice();
  // A PIN is no way round the account: on a connected device it is neither accepted nor counted as
  // a wrong attempt.
  auto r = checkRemoval(env, dir, cfg, "", "1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this device is connected to a Lumivale account; get an uninstall code from Protection \u2192 Kitchen PC "
            "\u2192 Uninstall code, then run this again with --code CODE");
  EXPECT_EQ(fails(), 0);
  EXPECT_TRUE(spooled().empty());

  // A permission for the next hour, judged at the document's issue time even
  // with the local clock set two days ahead.
  cfg = connectedDevice({{"version", "g1"}, {"uninstallAllowedUntil", now + 3600'000}});
  // By this clock the permission of one hour ended 47 hours ago, so a check against local time
  // would refuse it.
  clock.Advance(std::chrono::hours(48));
  r = checkRemoval(env, dir, cfg, "", "");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value() && (*r)->guardian.has_value());
  EXPECT_THAT(printed(), HasSubstr("Your guardian allowed removal until "));

  // The guardian document the service sends is older than the policy in
  // force: out of date, refused.
  cfg = connectedDevice({{"version", "g2"}, {"uninstallAllowedUntil", now + 3600'000}});
  // The same token is sent again with an issue time 24 hours ahead, and accepting the policy
  // fetched below makes that newer one the policy in force.
  fa_->Device({{"token", cfg.token}, {"issuedAt", now + 86'400'000}, {"name", "Kitchen PC"}});
  account::Client c;
  c.api = cfg.api;
  c.token = cfg.token;
  account::PolicyResponse resp;
  ASSERT_TRUE(c.Policy({}, resp));
  ASSERT_TRUE(cfg.AcceptPolicy(&*resp.signed_policy));
  EXPECT_FALSE(checkRemoval(env, dir, cfg, "", ""));
}

TEST_F(Permission, PinOfADeviceWithoutAnAccount) {
  config::Config cfg;
  // No PIN: nothing to check, nothing written.
  ASSERT_TRUE(checkRemoval(env, dir, cfg, "", ""));
  ASSERT_TRUE(checkPIN(env, dir, cfg, ""));
  EXPECT_FALSE(fs::exists(dir / "lockout.json"));

  ASSERT_TRUE(cfg.SetPin("2468"));
  auto st = checkPIN(env, dir, cfg, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this needs the removal PIN: add --pin PIN");
  EXPECT_EQ(fails(), 0);

  // The first wrong attempt. Here the report speaks of changing settings, because checkPIN guards
  // those and not removal.
  st = checkPIN(env, dir, cfg, "1111");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the removal PIN is wrong");
  EXPECT_THAT(spooled(), ::testing::ElementsAre(
                             "tamper|uninstall|Someone tried to change Vigrel's settings with a wrong removal PIN."));

  // Five wrong in all: locked, and then even the right PIN waits.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(checkRemoval(env, dir, cfg, "", "1111"));
  // The fifth wrong attempt: one through checkPIN, three in the loop and this one, so both checks
  // share a single count. It is the one that starts the lock, and its message already gives the
  // wait.
  auto r = checkRemoval(env, dir, cfg, "", "1111");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the removal PIN is wrong; try again in 1m0s");
  clock.Advance(std::chrono::seconds(1));
  r = checkRemoval(env, dir, cfg, "", "2468");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many wrong attempts; try again in 59s");
  // The attempt made during the lock was not added, so the count stays at five.
  EXPECT_EQ(fails(), 5);

  // Now 61 seconds after the lock began, so its minute is over. The right PIN is accepted and sets
  // the count back to zero.
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(checkRemoval(env, dir, cfg, "", "2468"));
  EXPECT_EQ(fails(), 0);
}

TEST_F(Permission, AnAttemptThatCannotBeCountedIsRefused) {
  config::Config cfg;
  ASSERT_TRUE(cfg.SetPin("2468"));
  // A directory stands where the temporary file would be written, so saving the count fails. Even
  // the right PIN is then refused, since otherwise wrong ones could be tried without being
  // counted.
  fs::create_directories(dir / "lockout.json.tmp");  // the record cannot be written
  EXPECT_FALSE(checkRemoval(env, dir, cfg, "", "2468"));
  EXPECT_FALSE(checkPIN(env, dir, cfg, "2468"));
}

TEST_F(Permission, AnOlderPinIsStoredAgainInTheCurrentForm) {
  config::Config cfg;
  cfg.pin_salt = "00112233445566778899aabbccddeeff";
  cfg.pin_hash = config::legacyHash(cfg.pin_salt, "2468");
  // An empty name here marks a hash made in the older way.
  cfg.pin_kdf = "";
  ASSERT_TRUE(checkPIN(env, dir, cfg, "2468"));
  // A successful check rewrites the hash in the configuration passed in, and the same PIN must
  // still match afterwards.
  EXPECT_EQ(cfg.pin_kdf, config::kPinKDF);
  EXPECT_TRUE(cfg.CheckPin("2468"));
}

TEST_F(Permission, AdminAndHostName) {
  fake.machine.elevated = false;
  EXPECT_EQ(needAdmin(env).error().message(), "run this as root (for example with sudo)");
  fake.machine.elevated = true;
  EXPECT_TRUE(needAdmin(env));
  EXPECT_EQ(hostname(env), "kitchen-pc");
  // A machine that gives no name still needs one to show, so a fixed word is used.
  fake.machine.host = "";
  EXPECT_EQ(hostname(env), "Computer");
}

}  // namespace
}  // namespace vigrel::cli
