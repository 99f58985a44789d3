// local-only, set and allow over a configuration directory of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli/commands.h"
#include "config/config.h"
#include "unit/cli/fake_platform.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Runs whole command lines through Dispatch against a fake machine and a scratch configuration
// directory, then checks the printed text and what was saved. A test saves a starting
// configuration, the fixture's runner sends each argument list to Dispatch and captures both
// output streams, and a fresh load shows what reached the disk. State passes from one step to the
// next through the directory and the fake machine, so the steps inside a test depend on their
// order.
class LocalAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's directories.
    dir = fs::temp_directory_path() / ("vigrel-local-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and process ids come round again, so old files
    // may be waiting here.
    fs::remove_all(dir);
    fs::create_directories(dir);
    env.config_dir = dir;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs one command line; its standard output, and the error in err.
  std::string run(const Args& argv, std::string* err = nullptr) {
    // Every call gets two new temporary files, so the text of one command cannot mix with that of
    // the one before.
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    env.out = o;
    env.err = e;
    int rc = Dispatch(argv, env);
    // The stream was written and is now read, so it is flushed and rewound first. It is also
    // closed here, which is why env.out and env.err are set anew on every call.
    auto slurp = [](std::FILE* f) {
      std::fflush(f);
      std::rewind(f);
      std::string s;
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) s += buf;
      std::fclose(f);
      return s;
    };
    std::string out = slurp(o), errs = slurp(e);
    // Replaced even when the command printed no error, so a message from an earlier step cannot
    // linger in the caller's string.
    if (err) *err = errs;
    last_rc = rc;
    return out;
  }
  // Loads the file again on each call, so a check sees what the command saved and not a copy held
  // by the test.
  config::Config cfg() { return *config::Load(dir); }
  void save(const config::Config& c) { ASSERT_TRUE(c.Save(dir)); }

  fs::path dir;
  testing::FakePlatform fake;
  // Must stay below fake: members are initialised in the order they are declared, and this one
  // reads fake.platform.
  Env env{.platform = fake.platform, .config_dir = {}, .clock = SystemClock(), .transport = {}};
  int last_rc = 0;
};

TEST_F(LocalAdmin, SetNeedsLocalOnlyModeAndKnowsItsNames) {
  std::string err;
  config::Config c;
  c.token = "tok";
  c.device_name = "Kitchen PC";
  save(c);
  // The token makes this a connected device, so the refusal points at the account and names the
  // device.
  run({"set", "adult", "off"}, &err);
  EXPECT_EQ(err, "Error: this device's settings come from its Lumivale account (Kitchen PC); change them there\n");
  // A default configuration has neither a token nor local-only mode, so the same command is now
  // refused for another reason.
  save(config::Config{});
  run({"set", "adult", "off"}, &err);
  EXPECT_THAT(err, ::testing::HasSubstr("turn on local-only mode: lumivale-vigrel local-only on\n"));
  // The refused command changed nothing: the switch still has its default, on.
  EXPECT_TRUE(cfg().local_settings.adult);

  EXPECT_EQ(run({"local-only", "on"}), std::string("Local-only mode is on. Vigrel will not contact Lumivale servers: no "
                                                   "settings downloads, no reports.\n"
                                                   "Change settings here with `lumivale-vigrel set` and "
                                                   "`lumivale-vigrel allow`.\n"
                                                   "Name lookups still go to the filtering DNS service (Cloudflare "
                                                   "for Families, or CleanBrowsing), as they must for any filter.\n"));
  EXPECT_EQ(run({"local-only", "on"}), "Local-only mode is already on.\n");

  // The word scams sets the phishing field, and vpns below sets vpn. The reply repeats the word
  // that was typed, not the field's name.
  EXPECT_EQ(run({"set", "scams", "off"}), "Blocking scams is off.\n");
  EXPECT_FALSE(cfg().local_settings.phishing);
  EXPECT_EQ(run({"set", "vpns", "off"}), "Blocking vpns is off.\n");
  EXPECT_FALSE(cfg().local_settings.vpn);
  // There is a malware field in the settings, but the command does not let it be switched by name.
  run({"set", "malware", "off"}, &err);
  EXPECT_EQ(err, "Error: unknown setting \"malware\": use adult, gambling, phishing or vpn\n");
  run({"set", "adult", "maybe"}, &err);
  EXPECT_EQ(err, "Error: usage: lumivale-vigrel set adult|gambling|phishing|vpn on|off [--pin PIN]\n");

  // With a PIN: none given is not counted; the PIN may stand anywhere.
  c = cfg();
  ASSERT_TRUE(c.SetPin("2468"));
  save(c);
  run({"set", "adult", "off"}, &err);
  EXPECT_EQ(err, "Error: this needs the removal PIN: add --pin PIN\n");
  EXPECT_EQ(config::LoadLockout(dir).fails, 0);
  EXPECT_EQ(run({"set", "--pin", "2468", "adult", "off"}), "Blocking adult is off.\n");
  // The PIN is also taken in the joined form, --pin=2468.
  EXPECT_EQ(run({"set", "gambling", "off", "--pin=2468"}), "Blocking gambling is off.\n");
  EXPECT_FALSE(cfg().local_settings.gambling);

  // The right PIN does not stand in for administrator rights: both are needed.
  fake.machine.elevated = false;
  run({"set", "adult", "on", "--pin", "2468"}, &err);
  EXPECT_EQ(err, "Error: run this as root (for example with sudo)\n");
}

TEST_F(LocalAdmin, AllowKeepsHostsOnceAndLast) {
  config::Config c;
  c.local_only = true;
  save(c);
  EXPECT_EQ(run({"allow"}), "No sites are always allowed.\n");
  // The scheme, path and query are dropped and the letters lowered, so only the host is stored.
  EXPECT_EQ(run({"allow", "https://Example.COM/path?q"}), "example.com is always allowed on this device.\n");
  EXPECT_EQ(run({"allow", "school.example"}), "school.example is always allowed on this device.\n");
  // Without its trailing dot this is a host already listed. It moves to the end instead of being
  // added twice: example.com, school.example becomes school.example, example.com.
  EXPECT_EQ(run({"allow", "example.com."}), "example.com is always allowed on this device.\n");
  EXPECT_THAT(cfg().local_settings.allow, ElementsAre("school.example", "example.com"));
  EXPECT_EQ(run({"allow"}), "school.example\nexample.com\n");
  fake.machine.elevated = false;  // listing needs no rights
  EXPECT_EQ(run({"allow"}), "school.example\nexample.com\n");
  fake.machine.elevated = true;

  std::string err;
  // Neither this refused word nor the two hosts below may reach the saved list; the last check of
  // the test finds example.com alone.
  run({"allow", "localhost"}, &err);
  EXPECT_EQ(err, "Error: \"localhost\" isn't a site name\n");
  run({"allow", "a.example", "b.example"}, &err);
  EXPECT_EQ(err, "Error: usage: lumivale-vigrel allow [--remove] HOST [--pin PIN]\n");
  EXPECT_EQ(run({"allow", "school.example", "--remove"}), "school.example is no longer always allowed.\n");
  EXPECT_THAT(cfg().local_settings.allow, ElementsAre("example.com"));
}

TEST_F(LocalAdmin, LocalOnlyOnAndOff) {
  config::Config c;
  // A device id without a token, as a device without an account may still hold.
  c.device_id = "dev-old";
  c.local_settings.adult = false;
  c.local_settings.gambling = false;
  c.local_settings.phishing = false;
  c.local_settings.malware = false;
  c.local_settings.insecure = false;
  c.local_settings.vpn = false;  // every field zero
  save(c);
  std::string err;
  run({"local-only", "sideways"}, &err);
  EXPECT_EQ(err, "Error: usage: lumivale-vigrel local-only on|off [--pin PIN | --code CODE]\n");
  // With every local switch off, the local settings count as empty, so the account-side settings
  // are copied over them. Those were never touched above and are all on.
  run({"local-only", "on"});
  ASSERT_EQ(last_rc, 0);
  c = cfg();
  EXPECT_TRUE(c.local_only);
  EXPECT_TRUE(c.device_id.empty());  // no account: nothing to keep
  // The settings in force come along when the local ones are empty.
  EXPECT_TRUE(c.local_settings.adult && c.local_settings.vpn && c.local_settings.malware);

  EXPECT_EQ(run({"local-only", "off"}),
            "Local-only mode is off: every protection is on. Connect to an account with: lumivale-vigrel connect "
            "CODE\n");
  EXPECT_FALSE(cfg().local_only);
}

}  // namespace
}  // namespace vigrel::cli
