// install over a made-up machine: what it refuses before writing anything,
// the order of what it does, and what it says when the agent stays silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/status_file.h"
#include "cli/commands.h"
#include "cli/install.h"
#include "config/config.h"
#include "unit/cli/fake_platform.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Files are real and live under a folder of the test's own, while services and hardening go to the
// fake machine. A test can therefore check both what was written and what was called.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate folders.
    root = fs::temp_directory_path() / ("vigrel-install-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // Creates the parent of the configuration folder but not the folder itself, nor opt. A refused
    // install can then be checked by its absence, and a successful one has to make the program
    // folder.
    fs::create_directories(root / "var");
    env.config_dir = root / "var/lumivale-vigrel";
    env.install_path = root / "opt/lv/lumivale-vigrel";
    env.watchdog_path = root / "opt/lv/lumivale-vigrel-watchdog";
    env.tray_path = root / "opt/lv/lumivale-vigrel-tray";
    env.probe = "127.0.0.1:1";  // nobody answers there
    // Counts the pauses instead of taking them, so waiting for an agent that never answers costs
    // no time.
    env.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
  }
  void TearDown() override { fs::remove_all(root); }

  // Returns the error text, since most checks here are on refusals; standard output stays in out
  // and the exit code in rc.
  std::string run(const Args& argv) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    env.out = o;
    env.err = e;
    rc = Dispatch(argv, env);
    auto slurp = [](std::FILE* f) {
      std::fflush(f);
      std::rewind(f);
      std::string s;
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) s += buf;
      std::fclose(f);
      return s;
    };
    out = slurp(o);
    err = slurp(e);
    return err;
  }

  fs::path root;
  testing::FakePlatform fake;
  Env env{.platform = fake.platform, .config_dir = {}, .clock = SystemClock(), .transport = {}};
  int rc = 0, sleeps = 0;
  std::string out, err;
};

TEST_F(Install, RefusesBeforeWritingAnything) {
  EXPECT_EQ(run({"install", "--local-only", "--code", "123456"}),
            "Error: --local-only and --code can't be used together: local-only means no account\n");
  EXPECT_EQ(run({"install", "--api", "ftp://x.example"}), "Error: the server must be an https:// address\n");
  fake.machine.elevated = false;
  EXPECT_EQ(run({"install"}), "Error: run this as root (for example with sudo)\n");
  fake.machine.elevated = true;
  // Covers all three refusals above: a configuration folder left by any of them would fail here.
  EXPECT_FALSE(fs::exists(env.config_dir));

  // A connected device is moved to another server only by connect.
  fs::create_directories(env.config_dir);
  config::Config c;
  c.api = "https://Accounts.Example:443/";
  c.token = "tok";
  ASSERT_TRUE(c.Save(env.config_dir));
  const auto before = config::FileHash(env.config_dir);
  // Checks just that the change-of-server refusal is absent. This run still ends in an error,
  // because no agent answers the probe.
  EXPECT_EQ(run({"install", "--api", "https://accounts.example"}).find("connect --api"), std::string::npos);
  // The install above got past the server check and left its own entries; clearing them makes the
  // empty list below speak for the refused run alone.
  fake.journal.calls.clear();
  EXPECT_THAT(run({"install", "--api", "https://other.example"}),
              ::testing::HasSubstr("change its server with: lumivale-vigrel connect --api ADDRESS --uninstall-code "
                                   "CODE NEWCODE"));
  EXPECT_TRUE(fake.journal.calls.empty());

  // With a removal PIN, the wrong one refuses and counts.
  c = config::Config{};
  ASSERT_TRUE(c.SetPin("2468"));
  ASSERT_TRUE(c.Save(env.config_dir));
  EXPECT_EQ(run({"install", "--pin", "1111"}),
            "Error: Vigrel is already installed with a removal PIN; pass the right --pin to reinstall (the removal "
            "PIN is wrong)\n");
  // The count is read back from the configuration folder, so it outlives the command that was
  // refused.
  EXPECT_EQ(config::LoadLockout(env.config_dir).fails, 1);
  (void)before;
}

TEST_F(Install, DoesEachStepInOrderAndReportsTheSilentAgent) {
  run({"install", "--router"});
  EXPECT_EQ(rc, 1);
  const std::string inst = env.install_path.string(), dir = env.config_dir.string();
  // Kind 1 is the watchdog and kind 0 the main service. Protection comes off before the stops, the
  // watchdog stops first but is installed last, and hardening returns at the end even though the
  // agent stays silent.
  EXPECT_THAT(fake.journal.calls, ElementsAre("restrict " + dir, "unharden", "stop 1", "stop 0", "install 0 " + inst,
                                              "install 1 " + env.watchdog_path.string(), "harden"));
  EXPECT_EQ(err,
            "Error: Vigrel is installed but isn't answering DNS yet. Your DNS settings were not changed. Check "
            "`lumivale-vigrel status`\n");
  // The wait gives up after 30 pauses. The check must stay ahead of the second install, which adds
  // to the same counter.
  EXPECT_EQ(sleeps, 30);
  // The configuration is kept although the command returned 1: a silent agent is reported, not
  // rolled back.
  auto cfg = config::Load(env.config_dir);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->router);
  // Both copies are this program.
  EXPECT_EQ(fs::file_size(env.install_path), fs::file_size("/proc/self/exe"));
  EXPECT_EQ(fs::file_size(env.watchdog_path), fs::file_size("/proc/self/exe"));

  // A reinstall without --router turns router mode off, and the agent's own
  // problem text is what the user reads.
  agent::AgentStatus st;
  st.problem = "Vigrel could not start: another program is using the DNS port (53).";
  // Written before the reinstall, so the message must come from this file and replace the general
  // "isn't answering DNS yet" text.
  ASSERT_TRUE(agent::WriteStatusFile(env.config_dir, st));
  run({"install"});
  EXPECT_FALSE(config::Load(env.config_dir)->router);
  EXPECT_THAT(err, ::testing::HasSubstr("Error: Vigrel could not start: another program is using the DNS port (53). "
                                        "Your DNS settings were not changed."));
}

TEST_F(Install, AFailedCopyBringsTheOldServicesBack) {
  fs::create_directories(root / "opt");
  // A plain file sits where the program folder belongs, so the folder can't be made and the copy
  // fails after the services were stopped.
  std::ofstream(root / "opt/lv") << "a file where the folder should be";
  run({"install"});
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(err, ::testing::HasSubstr("Error: copy to " + env.install_path.string() + ": "));
  // No install entry may appear. The services start again in the reverse order of the stops, main
  // before watchdog, and hardening is put back.
  EXPECT_THAT(fake.journal.calls, ElementsAre("restrict " + env.config_dir.string(), "unharden", "stop 1", "stop 0", "start 0",
                                              "start 1", "harden"));
}

TEST_F(Install, LocalOnlyStartsWithEveryProtectionOn) {
  // The exit code isn't checked, because the silent agent makes this run fail too; the saved
  // configuration is what matters.
  run({"install", "--local-only"});
  auto cfg = config::Load(env.config_dir);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->local_only);
  const auto& s = cfg->local_settings;
  EXPECT_TRUE(s.adult && s.gambling && s.phishing && s.malware && s.insecure && s.vpn);
}

TEST_F(Install, CopyFileLeavesTheSameFileAloneAndMakesFolders) {
  const fs::path d = fs::temp_directory_path() / ("vigrel-copy-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  std::ofstream(d / "src") << "payload";
  // Source and target are one path. Opening it for writing would empty the file before it was
  // read, so the seven bytes of "payload" must survive.
  ASSERT_TRUE(copyFile(env, d / "src", d / "src"));
  EXPECT_EQ(fs::file_size(d / "src"), 7u);
  ASSERT_TRUE(copyFile(env, d / "src", d / "a/b/dst"));
  EXPECT_EQ(fs::file_size(d / "a/b/dst"), 7u);
  // The working name with ".new" must be gone once the copy has succeeded.
  EXPECT_FALSE(fs::exists(d / "a/b/dst.new"));
  EXPECT_FALSE(copyFile(env, d / "missing", d / "x"));
  fs::remove_all(d);
}

}  // namespace
}  // namespace vigrel::cli
