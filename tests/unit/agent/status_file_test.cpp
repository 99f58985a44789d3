/*
 * Checks the status file that tells other processes how the agent is doing, and the sentences that
 * explain a failed start. The first test writes a status, reads it back and looks at the raw text
 * between the two, since optional fields have their own written form. It then overwrites the same
 * file with a listening state and lastly with broken JSON. The second test runs bind errors
 * through StartProblem and ListenHint, which choose their wording by error code and address.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/status_file.h"
#include "core/files.h"

using namespace vigrel;
using namespace vigrel::agent;

namespace {

TEST(StatusFile, WritesAndReadsBack) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AgentStatus s;
  s.version = "0.2.0+x";
  s.pid = 42;
  s.problem = "Vigrel could not start: another program is using the DNS port (53) on 127.0.0.1.";
  ASSERT_TRUE(WriteStatusFile(dir, s));
  auto text = ReadFile(dir / kStatusFile);
  ASSERT_TRUE(text);
  // An agent that isn't listening writes an explicit null, which reads back as an empty optional.
  EXPECT_NE(text->find("\"listen\": null"), std::string::npos);
  EXPECT_EQ(text->find("captive"), std::string::npos);  // left out when false
  EXPECT_EQ(text->substr(0, 2), "{\n");
  auto back = ReadStatus(dir);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->listen.has_value());
  EXPECT_EQ(back->problem, "Vigrel could not start: another program is using the DNS port (53) on 127.0.0.1.");

  s.listen = std::vector<std::string>{"127.0.0.1:53"};
  s.problem.clear();
  s.captive = true;
  ASSERT_TRUE(WriteStatusFile(dir, s));
  back = ReadStatus(dir);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->listen.has_value());
  EXPECT_EQ(back->listen->front(), "127.0.0.1:53");
  EXPECT_TRUE(back->captive);
  // No temporary file may stay behind after a finished write.
  EXPECT_FALSE(std::filesystem::exists(dir / "status.json.tmp"));

  // Damaged text must give no status at all, not one filled with defaults.
  ASSERT_TRUE(WriteFileAtomic(dir / kStatusFile, "{broken"));
  EXPECT_FALSE(ReadStatus(dir));
  std::filesystem::remove_all(dir);
}

TEST(StatusFile, StartProblemSaysWhatFailedAndWhatToDo) {
  // The message is the same for each code, so the expected texts can be reached through the
  // attached code alone.
  auto bind = [](std::errc e) {
    return WithDetail(Error("listen udp: bind: failed"), std::make_error_code(e));
  };
  struct Case {
    const char* name;
    std::string addr;
    Error err;
    std::string problem, hint;
  } cases[] = {
      {"in use", "127.0.0.1:53", bind(std::errc::address_in_use),
       "Vigrel could not start: another program is using the DNS port (53) on 127.0.0.1.",
       " (another program is using this address)"},
      {"in use, v6", "[::1]:5300", bind(std::errc::address_in_use),
       "Vigrel could not start: another program is using the DNS port (5300) on [::1].",
       " (another program is using this address)"},
      {"denied", "127.0.0.1:53", bind(std::errc::permission_denied),
       "Vigrel could not start: permission denied for 127.0.0.1:53. Ports below 1024 need administrator rights: "
       "run it as root, or give -listen a port above 1023.",
       " (ports below 1024 need administrator rights: run as root, or give -listen a port above 1023)"},
      {"not here", "192.0.2.1:53", bind(std::errc::address_not_available),
       "Vigrel could not start: 192.0.2.1:53 is not an address of this device.", " (not an address of this device)"},
      {"other", "127.0.0.1:53", Error("listen udp: bad"),
       "Vigrel could not start: cannot answer DNS on 127.0.0.1:53: listen udp: bad.", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartProblem(c.addr, c.err), c.problem) << c.name;
    EXPECT_EQ(ListenHint(c.err), c.hint) << c.name;
    // The code survives the wrapping on its way up.
    EXPECT_EQ(StartProblem(c.addr, Wrap(c.err, "serve")).substr(0, 40), c.problem.substr(0, 40)) << c.name;
  }
}

}  // namespace
