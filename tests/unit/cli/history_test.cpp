// history over a stand-in for the agent's local API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "cli/commands.h"
#include "localapi/localapi.h"
#include "unit/cli/fake_platform.h"

namespace vigrel::cli {
namespace {

using ::testing::HasSubstr;

// Runs the real command against a real HTTP server on loopback. The handlers run on the server's
// thread and read the fixture's fields, so tests change those fields between runs, not during one.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // Encodes status anew for each request, so a test can change the account between runs without
    // restarting the server.
    srv.Get("/api/status", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(EncodeJSON(localapi::ToJson(status)), "application/json");
    });
    srv.Get("/api/history", [this](const httplib::Request&, httplib::Response& r) {
      // Sent as raw text, which lets a test put elements in the list that ToJson would not
      // produce.
      r.set_content(history, "application/json");
    });
    // Binding comes before the thread starts, so the chosen port is known when local_api is built.
    // The wait below keeps TearDown from calling stop() on a server that isn't running yet, which
    // could leave join() waiting.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    env.local_api = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // The listening call returns once the server is stopped, so stop() has to precede join().
    // Destroying a thread that was not joined would end the test program.
    srv.stop();
    th.join();
  }
  // Returns standard output, leaves the exit code in rc and hands over the error text if asked.
  // Both streams are closed on return; the next call gives env fresh ones.
  std::string run(std::string* err = nullptr) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    env.out = o;
    env.err = e;
    rc = Dispatch({"history"}, env);
    auto slurp = [](std::FILE* f) {
      std::fflush(f);
      // The command wrote through this same handle, so its position is at the end and reading has
      // to start over from the beginning.
      std::rewind(f);
      std::string s;
      char buf[1024];
      while (std::fgets(buf, sizeof buf, f)) s += buf;
      std::fclose(f);
      return s;
    };
    std::string out = slurp(o), errs = slurp(e);
    if (err) *err = errs;
    return out;
  }

  httplib::Server srv;
  std::thread th;
  int port = 0, rc = 0;
  localapi::StatusInfo status;
  std::string history = "[]";
  testing::FakePlatform fake;
  // Declared after fake because its initializer reads fake.platform.
  Env env{.platform = fake.platform, .config_dir = {}, .clock = SystemClock(), .transport = {}};
};

TEST_F(History, SaysWhatTheAccountReceivedForEachBlock) {
  status.account = "connected";
  status.device_name = "Kitchen PC";
  // No delivery is given here, and the entry is still worded like one that was sent.
  localapi::Entry a{.at = WallClock::now(), .host = "casino.example", .category = "gambling", .reason = "r",
                    .sent_as = "host"};
  localapi::Entry b{.at = WallClock::now(), .host = "clinic.example", .category = "health", .reason = "r",
                    .sent_as = "hashed:0123abcd4567ef89"};
  // The middle element is a JSON string, not an object. It must be passed over without losing the
  // entry after it.
  history = "[" + EncodeJSON(localapi::ToJson(a)) + ",\"garbled\"," + EncodeJSON(localapi::ToJson(b)) + "]";
  const std::string s = run();
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(s, ::testing::StartsWith(
                     "Connected as \"Kitchen PC\". For each block, this shows exactly what the account received.\n\n"));
  // The last column starts ten characters after the category does: "gambling" takes eight and two
  // spaces, "health" six and four.
  EXPECT_THAT(s, HasSubstr("  casino.example                       gambling  account sees the site\n"));
  // Just the first eight characters after "hashed:" are shown, then an ellipsis. The site's name
  // still appears on the left, because this list is for the device's own user.
  EXPECT_THAT(s, HasSubstr("  clinic.example                       health    account sees a private entry (0123abcd\u2026)\n"));
  EXPECT_LT(s.find("casino"), s.find("clinic"));  // in the order received
  EXPECT_TRUE(s.ends_with("\n\nSee it on a page, appeal a block or report a problem: http://" + env.local_api + "/\n"));

  status.account = "local-only";
  history = "[" + EncodeJSON(localapi::ToJson(localapi::Entry{.at = WallClock::now(), .host = "x.example",
                                                              .category = "adult", .reason = "", .sent_as = "none"})) +
            "]";
  EXPECT_THAT(run(), HasSubstr("Local-only: nothing below was sent to Lumivale.\n\n"));
  EXPECT_THAT(run(), HasSubstr("adult     not shared (local-only)\n"));

  status.account = "not connected";
  history = "[]";
  // Compares the whole output, so an empty list must also leave out the closing line with the page
  // address.
  EXPECT_EQ(run(), "Not connected to an account: nothing below was sent anywhere.\n\nNothing has been blocked yet.\n");
}

TEST_F(History, SaysWhatHasNotReachedTheAccountYet) {
  status.account = "connected";
  // Delivery and sent_as together choose the words. A rejected or unsent entry doesn't say what
  // form it had, and "none" wins over "waiting".
  struct Case {
    const char* delivery;
    const char* sent_as;
    const char* want;
  } cases[] = {
      {"sent", "host", "account sees the site"},
      {"waiting", "host", "waiting to be sent: the site"},
      {"waiting", "hashed:0123abcd4567ef89", "waiting to be sent: a private entry (0123abcd\u2026)"},
      {"rejected", "host", "dropped: refused by the account"},
      {"unsent", "hashed:0123abcd4567ef89", "never sent"},
      {"waiting", "none", "not shared"},
  };
  for (const auto& c : cases) {
    localapi::Entry e{.at = WallClock::now(), .host = "x.example", .category = "adult", .reason = "r",
                      .sent_as = c.sent_as, .delivery = c.delivery};
    history = "[" + EncodeJSON(localapi::ToJson(e)) + "]";
    // The newline pins the end of the row: "not shared" must not pass as "not shared
    // (local-only)", the wording for a local-only account.
    EXPECT_THAT(run(), HasSubstr(std::string("adult     ") + c.want + "\n")) << c.delivery << " " << c.sent_as;
  }
}

TEST_F(History, ASilentAgentIsNamed) {
  // Points away from the fixture's server, which is still running, to a port where no listener is
  // expected.
  env.local_api = "127.0.0.1:1";
  std::string err;
  run(&err);
  EXPECT_EQ(rc, 1);
  // The reason inside the parentheses is left unchecked; the two matches cover the text on either
  // side.
  EXPECT_THAT(err, ::testing::StartsWith("Error: Vigrel's status service isn't answering ("));
  EXPECT_THAT(err, ::testing::EndsWith("). Is Vigrel running?\n"));
}

}  // namespace
}  // namespace vigrel::cli
