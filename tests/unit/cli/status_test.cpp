// status over a made-up machine, with a small DNS responder standing in for
// the agent's health answer.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/status_file.h"
#include "cli/commands.h"
#include "config/config.h"
#include "core/build.h"
#include "core/json.h"
#include "guardian/guardian.h"
#include "records/history.h"
#include "update/update.h"
#include "rules/rules.h"
#include "support/keys/test_signer.h"
#include "unit/cli/fake_platform.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers every query with one A record, 127.0.0.1.
class HealthResponder {
 public:
  // Builds the situations the status command can meet, runs it through Dispatch and checks the
  // text it prints. The agent is never run: a thread answers DNS queries on a loopback port in its
  // place, and a status file written by the test supplies what the agent would report. The
  // remaining inputs, such as the block log, the update state and the guardian's document, are
  // saved in the test's directory, from which the command reads them. The responder has to exist
  // before its address is put into the environment's probe.
  HealthResponder() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The port was left at zero for bind, so the system chose a free one; this call reads back
    // which.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the socket at once.
    th_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waiting at most 50 ms at a time lets the thread notice stop_ soon even when no query
        // arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A DNS header is 12 bytes long. Anything shorter is no query, and the writes to the
        // header below rely on those bytes being there.
        if (n < 12) continue;
        std::string m(buf, static_cast<std::size_t>(n));
        // These two header bytes turn the query into a successful response. The id in the first
        // two bytes is kept, so the asker can match the answer to its question.
        m[2] = static_cast<char>(0x81);
        m[3] = static_cast<char>(0x80);
        m[7] = 1;  // one answer
        // The length is given because the bytes contain zeros, at which a plain C string would
        // end. The record refers back to the name in the question, so the same bytes fit a query
        // for any name.
        m += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
        sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The order matters: the thread is told to stop and waited for before the socket closes, so it
  // never polls a closed descriptor.
  ~HealthResponder() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while the responder reads it on another.
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class StatusCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vigrel-status-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    env.config_dir = dir;
    // No responder listens here, so the agent seems silent until a test puts in the address of
    // one.
    env.probe = "127.0.0.1:1";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string status() {
    std::FILE* o = std::tmpfile();
    env.out = o;
    // The command succeeds even when the device is not protected: the state is told in the text,
    // not in the exit code.
    EXPECT_EQ(Dispatch({"status"}, env), 0);
    std::fflush(o);
    std::rewind(o);
    std::string s;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, o)) s += buf;
    std::fclose(o);
    return s;
  }
  // Writes the status file as the agent would leave it, with 42 lookups and one network resolver;
  // the last test step on protection looks for both in the output.
  void agentStatus(bool captive, bool degraded, const std::string& problem = "") {
    agent::AgentStatus st;
    st.started = WallClock::now();
    st.served = 42;
    st.captive = captive;
    st.degraded = degraded;
    st.network = {"192.168.1.1"};
    st.problem = problem;
    ASSERT_TRUE(agent::WriteStatusFile(dir, st));
  }

  fs::path dir;
  testing::FakePlatform fake;
  Env env{.platform = fake.platform, .config_dir = {}, .clock = SystemClock(), .transport = {}};
};

TEST_F(StatusCmd, TheStatusTextFollowsTheAgentAndSystemDns) {
  EXPECT_THAT(status(), HasSubstr("\n  Status:    NOT protected \u2014 Vigrel isn't answering DNS (is the service "
                                  "running?)\n"));
  // Still nothing answers, but the problem the agent recorded now replaces the general guess about
  // the service.
  agentStatus(false, false, "Vigrel could not start: another program is using the DNS port (53).");
  std::string s = status();
  EXPECT_THAT(s, HasSubstr("\n  Status:    NOT protected \u2014 Vigrel could not start: another program is using "
                           "the DNS port (53).\n"));
  // The file does hold a start time, but with a problem on record no running time may be shown.
  EXPECT_THAT(s, Not(HasSubstr("Running:")));

  HealthResponder agent;
  env.probe = agent.address();
  // An answering agent is not enough: the system must also be sending its lookups to it.
  EXPECT_THAT(status(), HasSubstr("\n  Status:    NOT protected \u2014 system DNS is not using Vigrel\n"));
  fake.dns.applied = true;
  // Both flags are set and only the sign-in page is mentioned, so the captive state comes before
  // the degraded one.
  agentStatus(true, true);
  EXPECT_THAT(status(), HasSubstr("\n  Status:    Protected, limited \u2014 using this network's DNS (still "
                                  "filtered) so its sign-in page can load\n"));
  agentStatus(false, true);
  EXPECT_THAT(status(), HasSubstr("\n  Status:    Protected, limited \u2014 secure DNS is unreachable, so lookups "
                                  "use this network's DNS (still filtered)\n"));
  agentStatus(false, false);
  s = status();
  EXPECT_THAT(s, HasSubstr("\n  Status:    Protected\n"));
  EXPECT_THAT(s, HasSubstr(" \u00b7 42 lookups answered\n  Local DNS:  192.168.1.1 (for local names and as a "
                           "fallback)\n"));
}

TEST_F(StatusCmd, LinesOfAnUnconnectedDeviceAndItsBlocks) {
  // A stopped service is shown as inactive, with the name of the kind of service in brackets.
  fake.services.state[platform::MainService] = platform::ServiceStopped;
  records::Block b;
  b.at = WallClock::now();
  b.host = "casino.example";
  b.category = "gambling";
  // The last argument records what the account gets to see of the block: the host itself, a hash
  // of it, or nothing.
  records::AppendLog(dir, b, "host");
  b.host = "clinic.example";
  records::AppendLog(dir, b, "hashed:0123abcd4567ef89");
  // The name ends in a terminal escape sequence, which would clear the screen if it were printed
  // as it is.
  b.host = std::string(45, 'a') + ".example\x1b[2J";
  records::AppendLog(dir, b, "none");
  const std::string s = status();
  const std::string head = "Lumivale Vigrel " + std::string(Version) + "\n";
  // Compared from the first byte, so nothing may be printed before the version line.
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_THAT(s, HasSubstr("\n  Service:   inactive (systemd service)\n"));
  // One long expected text, so it fixes the order of these lines as well as their wording.
  EXPECT_THAT(s, HasSubstr("\n  Account:   not connected (run: lumivale-vigrel connect CODE)\n"
                           "  Blocking:  adult on \u00b7 gambling on \u00b7 scams and phishing on \u00b7 VPNs and "
                           "proxies on\n"
                           "  Policy:    defaults (every protection on)\n"
                           "  Rule list: " +
                           rules::RulesVersion() + " (check it at " + std::string(SiteHost) + "/transparency)\n"
                           "  Firewall:  not active\n"
                           "  Watchdog:  not running\n"
                           "  Removal PIN: not set\n"
                           "  Status page: http://127.0.0.1:47110/\n\nRecently blocked:\n"));
  // Newest first; the hash shows its first 8; a long host pushes the text
  // right; a control character is shown escaped.
  EXPECT_THAT(s, HasSubstr(std::string(45, 'a') + ".example\\x1b[2J not shared\n"));
  EXPECT_THAT(s, HasSubstr("clinic.example                           account sees a private entry (0123abcd\u2026)\n"));
  EXPECT_THAT(s, HasSubstr("casino.example                           account sees the site\n"));
  EXPECT_LT(s.find("clinic.example"), s.find("casino.example"));
}

TEST_F(StatusCmd, NothingBlockedAndARemovalPin) {
  config::Config c;
  ASSERT_TRUE(c.SetPin("2468"));
  c.router = true;
  ASSERT_TRUE(c.Save(dir));
  // An update that has not been marked healthy is shown as waiting. Once it is marked so below,
  // the line disappears.
  update::State up;
  up.from = "0.2.0";
  up.to = "0.2.1";
  ASSERT_TRUE(update::Save(dir, up));
  std::string s = status();
  EXPECT_THAT(s, HasSubstr("\n  Mode:      router (answering DNS for the local network)\n"
                           "  Update:    0.2.1 installed, waiting to confirm it works\n"));
  up.healthy = true;
  ASSERT_TRUE(update::Save(dir, up));
  s = status();
  EXPECT_THAT(s, Not(HasSubstr("Update:")));
  EXPECT_THAT(s, HasSubstr("\n  Removal PIN: set\n"));
  // Checked at the very end of the text, so this sentence takes the place of the list and nothing
  // follows it.
  EXPECT_TRUE(s.ends_with("\n\nNothing has been blocked yet.\n"));
}

// The guardian's lines, read from the saved signed document at the
// command's own clock (in UTC here, so the times are fixed).
TEST_F(StatusCmd, GuardianLinesFollowTheSavedDocumentAndTheClock) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned. After that old_tz
  // only tells whether the variable was set at all.
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1,700,000,000 seconds leave 80,000 after whole days, which is 22:13:20. An hour later is the
  // 23:13 expected below, and half an hour later the 22:43.
  const std::int64_t now = 1'700'000'000'000;  // 22:13 UTC
  FakeClock clock(FromUnixMillis(now));
  HealthResponder agent;
  std::FILE* o = std::tmpfile();
  // The fixture's environment was built with the system clock, so this test needs one of its own
  // with the fixed clock.
  Env e{.platform = fake.platform, .config_dir = dir, .clock = clock, .transport = {}};
  e.probe = agent.address();
  e.out = o;
  // Saves a configuration and a signed document, runs status and returns just the guardian's lines
  // in printed order. The configuration is always that of dev-g, so passing another device makes
  // the document belong to someone else.
  auto guardianLines = [&](const Json& policy, const std::string& device = "dev-g", bool local_only = false) {
    config::Config c;
    c.device_id = "dev-g";
    c.local_only = local_only;
    EXPECT_TRUE(c.Save(dir));
    Json doc = {{"type", "guardian"}, {"issuedAt", now - 60'000}, {"deviceId", device}, {"guardian", policy}};
    auto signed_doc = testsupport::Sign(doc.dump());
    EXPECT_TRUE(guardian::Save(dir, &signed_doc));
    std::rewind(o);
    // The same file is used for every run. Without cutting it to nothing, a shorter output would
    // leave the end of a longer one behind it.
    EXPECT_EQ(::ftruncate(fileno(o), 0), 0);
    EXPECT_EQ(Dispatch({"status"}, e), 0);
    std::fflush(o);
    std::rewind(o);
    std::string lines;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, o)) {
      const std::string l = buf;
      for (const char* k : {"  Person:", "  Guardian:", "  Limited:", "  Removal:   allowed"}) {
        if (l.starts_with(k)) lines += l;
      }
    }
    return lines;
  };
  // The reason holds a character that reverses the direction of text. The output must show it as
  // an escape, so it cannot rearrange the line. The second restriction has an empty reason and is
  // printed without brackets.
  const Json full = {
      {"person", {{"id", "p1"}, {"name", "Sam"}}},
      {"pause", {{"mode", "bedtime"}, {"reason", "Sleep \u202etime"}, {"until", now + 3'600'000}}},
      {"restrict", {{{"category", "games"}, {"reason", "Homework first"}}, {{"category", "social"}, {"reason", ""}}}},
      {"uninstallAllowedUntil", now + 1'800'000}};
  EXPECT_EQ(guardianLines(full),
            "  Person:    Sam\n"
            "  Guardian:  Bedtime by your guardian: Sleep \\u202etime (until 23:13)\n"
            "  Limited:   games (Homework first) \u00b7 social\n"
            "  Removal:   allowed by your guardian until 22:43\n");
  // A pause with no end shows no time, and an empty reason adds no colon. With no person in the
  // document, that line is left out too.
  EXPECT_EQ(guardianLines({{"pause", {{"mode", "paused"}, {"reason", ""}, {"until", nullptr}}}}),
            "  Guardian:  Paused by your guardian\n");
  // An ended pause and an expired permission say nothing.
  EXPECT_EQ(guardianLines({{"pause", {{"mode", "paused"}, {"reason", "x"}, {"until", now - 1}}},
                           {"uninstallAllowedUntil", now - 1}}),
            "");
  // Not this device's document, or a local-only device: no guardian at all.
  EXPECT_EQ(guardianLines(full, "dev-other"), "");
  EXPECT_EQ(guardianLines(full, "dev-g", true), "");
  std::fclose(o);
  // The time zone belongs to the whole process, so it is put back for the tests that follow. A
  // variable that was not set is removed again, not set to an empty text.
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace vigrel::cli
