/*
 * Starts real programs through two process runners and checks the output, the error text and the
 * time taken, then covers the line splitter and the PowerShell argument list. An error message is
 * built as the command line, a colon, the reason, a space and the tool's own words, and the tests
 * compare it in full, so a change to any of these pieces shows up here. The tool lookup test
 * changes the search path and working directory of the whole test process and must put both back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/linux/linux.h"
#include "platform/runner.h"

namespace vigrel::platform {
namespace {

using ::testing::ElementsAre;

// Real child processes; sh is only the program under test here, started
// with its own argument vector like any other tool.
class RunnerTest : public ::testing::Test {
 protected:
  // cmd has a time limit and a cap on the error detail; run uses the default options, under which
  // the detail is not cut at 500 bytes.
  std::unique_ptr<Runner> cmd = NewProcessRunner({kCmdLimit, kCmdDetailLimit});
  std::unique_ptr<Runner> run = NewProcessRunner({});
};

TEST_F(RunnerTest, SuccessReturnsStandardOutputUntrimmedAndDropsWarnings) {
  auto r = cmd->Run("sh", {"-c", "printf '  out \\n\\n'; echo 'WARNING: ignored' >&2"});
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.output, "  out \n\n");
}

// The detail is trimmed standard error, or trimmed standard output when standard error is empty:
// the second script writes both, and only "err" is reported.
TEST_F(RunnerTest, FailureNamesTheCommandItsStatusAndTheToolsWords) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"echo ' only stdout '; exit 1", "exit status 1 only stdout"},
      {"echo out; echo '  err  ' >&2; exit 3", "exit status 3 err"},
      {"exit 7", "exit status 7 "},  // an empty detail leaves the space
      {"kill -TERM $$", "signal: terminated "},
  };
  for (const auto& c : cases) {
    auto r = cmd->Run("sh", {"-c", c.script});
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.status.error().message(), "sh -c " + c.script + ": " + c.want);
  }
  auto r = run->Run("sh", {"-c", "echo kept; exit 2"});
  EXPECT_EQ(r.output, "kept\n");  // output comes back on failure too
}

// The script prints 600 zeros to standard error. The ellipsis is added after the 500 bytes that
// are kept, not counted among them.
TEST_F(RunnerTest, CmdCutsTheDetailAt500BytesRunKeepsItAll) {
  const std::vector<std::string> args = {"-c", "printf '%0600d' 0 >&2; exit 1"};
  const std::string prefix = "sh -c printf '%0600d' 0 >&2; exit 1: exit status 1 ";
  auto cut = cmd->Run("sh", args);
  EXPECT_EQ(cut.status.error().message(), prefix + std::string(500, '0') + "\u2026");
  auto full = run->Run("sh", args);
  EXPECT_EQ(full.status.error().message(), prefix + std::string(600, '0'));
}

TEST_F(RunnerTest, TheLimitKillsTheProgramAndKeepsItsOutput) {
  auto limited = NewProcessRunner({std::chrono::milliseconds(300), kCmdDetailLimit});
  auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the shell's own process, so the kill ends the sleep itself. Standard error
  // is empty, so "started" also serves as the detail.
  auto r = limited->Run("sh", {"-c", "echo started; exec sleep 30"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.status.error().message(), "sh -c echo started; exec sleep 30: signal: killed started");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST_F(RunnerTest, AChildLeftHoldingThePipesDoesNotHoldTheCaller) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both output pipes, so waiting for end of file would take 30
  // seconds; Run has to return soon after the shell itself exits.
  auto r = run->Run("sh", {"-c", "sleep 30 & echo parent done"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "parent done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(RunnerTest, ArgumentsReachTheProgramUnchangedWithEmptyInput) {
  const std::string tricky = "a; echo injected $(id) `id` | > *";
  // printf repeats its format for each argument, so the empty one shows up as the second bar in
  // "||" and would be noticed if dropped.
  auto r = run->Run("printf", {"%s|", tricky, "", "x y"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, tricky + "||x y|");
  // cat ends only at end of input, so this would hang if the child were given an input that stays
  // open.
  auto in = run->Run("cat", {});
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.output, "");
}

TEST_F(RunnerTest, MissingProgramsFailLikeExitingOnes) {
  auto r = cmd->Run("vigrel-no-such-tool", {"a", "b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().message(),
            "vigrel-no-such-tool a b: exec: \"vigrel-no-such-tool\": executable file not found in $PATH ");
  // A name with a slash skips the lookup and fails at exec instead. With no arguments, the space
  // after the program name stays in the message.
  r = run->Run("/nonexistent/tool", {});
  EXPECT_EQ(r.status.error().message(), "/nonexistent/tool : fork/exec /nonexistent/tool: no such file or directory ");
}

TEST_F(RunnerTest, BareNamesNeverComeFromTheSearchPathOrTheCurrentDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-runner-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto tool = dir / "vigrel-planted-tool";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho planted\n";
  }
  // Without the execute bit the planted file could not run anyway, and the test would pass without
  // proving anything about the lookup.
  chmod(tool.c_str(), 0755);
  const char* old = getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  auto r = run->Run("vigrel-planted-tool", {});

  std::filesystem::current_path(cwd);
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(linux_os::FindTool("vigrel-planted-tool"), "");
  EXPECT_THAT(linux_os::FindTool("sh"), ::testing::AnyOf("/usr/bin/sh", "/bin/sh"));
}

TEST(Lines, TrimsAndDropsBlankLines) {
  EXPECT_THAT(Lines("  first \r\n\r\n\tsecond\t\r\n   \r\nthird"), ElementsAre("first", "second", "third"));
  EXPECT_THAT(Lines(""), ElementsAre());
  EXPECT_THAT(Lines("\n\n"), ElementsAre());
}

TEST(PowerShellArgs, AreTheSixArguments) {
  // The script text stays a single argument at the end, after -Command.
  EXPECT_THAT(PowerShellArgs("Get-Date"),
              ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "Get-Date"));
}

}  // namespace
}  // namespace vigrel::platform
