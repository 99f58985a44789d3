/*
 * Checks the Windows paths, machine, tray and process runner code against a fake system API and a
 * scripted runner, so no real folder, token or process is involved. A test fills in the fake's
 * fields, calls the code, then reads back what was recorded: spawned processes, folder access
 * lists, owners, removed files or commands. System values left unset act as calls that failed,
 * which is how the fallback paths are reached. The fake keys its folders by lower-case path, while
 * the code is given mixed case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform::windows {
namespace {

using fake::Call;
using fake::FakeWinApi;
using fake::ScriptedRunner;

TEST(WindowsPathsTest, ComeFromTheSystemsFolders) {
  FakeWinApi api;
  api.folders[Folder::ProgramData] = "D:\\Data";
  // The trailing backslash must not be doubled when the rest of the path is joined on.
  api.folders[Folder::ProgramFiles] = "D:\\Apps\\";
  api.system_dir = "D:\\WinNT\\system32";
  EXPECT_EQ(ConfigDir(api), "D:\\Data\\Lumivale Vigrel");
  EXPECT_EQ(InstallPath(api), "D:\\Apps\\Lumivale Vigrel\\lumivale-vigrel.exe");
  EXPECT_EQ(WatchdogPath(api), "D:\\Apps\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe");
  EXPECT_EQ(TrayPath(api), "D:\\Apps\\Lumivale Vigrel\\lumivale-vigrel-tray.exe");
  EXPECT_EQ(HostsPath(api), "D:\\WinNT\\system32\\drivers\\etc\\hosts");
}

TEST(WindowsPathsTest, FallBackWhenTheSystemCannotSay) {
  FakeWinApi api;  // every folder call fails
  EXPECT_EQ(ConfigDir(api), "C:\\ProgramData\\Lumivale Vigrel");
  EXPECT_EQ(InstallPath(api), "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe");
  EXPECT_EQ(WatchdogPath(api), "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe");
  EXPECT_EQ(HostsPath(api), "C:\\Windows\\System32\\drivers\\etc\\hosts");
}

// `api` and `run` are declared first because members are built in that order, and the two objects
// under test are constructed from them.
class MachineTest : public ::testing::Test {
 protected:
  FakeWinApi api;
  ScriptedRunner run;
  WindowsMachine machine{api, run};
  WindowsTray tray{api, run};
};

TEST_F(MachineTest, ConsoleUser) {
  api.session_users[1] = "alice";
  EXPECT_EQ(machine.ConsoleUser(), "");  // no console session
  api.console_session = 1;
  EXPECT_EQ(machine.ConsoleUser(), "alice");
  // A failed query and an empty user name both give an empty result, so callers need not tell them
  // apart.
  api.console_session = 2;  // the query fails
  EXPECT_EQ(machine.ConsoleUser(), "");
  api.session_users[2] = "";  // nobody signed in
  EXPECT_EQ(machine.ConsoleUser(), "");
}

TEST_F(MachineTest, ElevationAndHostName) {
  // The fake has three states: unset, false and true. A token that cannot be read counts as not
  // elevated.
  EXPECT_FALSE(machine.Elevated());  // the token cannot be read
  api.elevated = false;
  EXPECT_FALSE(machine.Elevated());
  api.elevated = true;
  EXPECT_TRUE(machine.Elevated());
  EXPECT_EQ(machine.HostName(), "");
  api.computer_name = "DESKTOP-1";
  EXPECT_EQ(machine.HostName(), "DESKTOP-1");
}

TEST_F(MachineTest, ExecutablePathAndSameFileGoThroughTheSystem) {
  EXPECT_FALSE(machine.ExecutablePath());
  api.module_path = "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe";
  auto self = machine.ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(Utf8FromPath(*self), *api.module_path);

  // Both files have the same content, so a comparison by content would wrongly match them. The
  // check depends on which file each path leads to, and letter case does not matter.
  api.PutFile(*api.module_path, "MZ");
  api.PutFile("C:\\Users\\sam\\Downloads\\lumivale-vigrel.exe", "MZ");
  EXPECT_TRUE(machine.SameFile(*self, "c:\\program files\\LUMIVALE VIGREL\\lumivale-vigrel.exe"));
  EXPECT_FALSE(machine.SameFile(*self, "C:\\Users\\sam\\Downloads\\lumivale-vigrel.exe"));
  EXPECT_FALSE(machine.SameFile(*self, "C:\\missing.exe"));
  // Even two identical paths are not the same file when nothing exists there.
  EXPECT_FALSE(machine.SameFile("C:\\missing.exe", "C:\\missing.exe"));
}

TEST_F(MachineTest, RemoveAfterExitStartsTheInterpreterWithoutWaiting) {
  api.system_dir = "C:\\Windows\\system32";
  ASSERT_TRUE(machine.RemoveAfterExit("C:\\Program Files\\Lumivale Vigrel"));
  ASSERT_EQ(api.spawned.size(), 1u);
  const auto& p = api.spawned[0];
  EXPECT_EQ(p.application, "C:\\Windows\\system32\\cmd.exe");
  // Windows does not delete a running executable. Three pings, about a second apart, give this
  // process some two seconds to exit before the folder is removed.
  EXPECT_EQ(p.command_line,
            "cmd.exe /c C:\\Windows\\system32\\ping.exe -n 3 127.0.0.1 >nul & rmdir /s /q \"C:\\Program Files\\Lumivale "
            "Vigrel\"");
  // Starting in the system folder matters because a directory cannot be removed while it is a
  // process's current one.
  EXPECT_EQ(p.directory, "C:\\Windows\\system32");
  EXPECT_FALSE(p.wait);
}

TEST_F(MachineTest, RemoveAfterExitRefusesWhatTheInterpreterWouldRead) {
  // Each of these could end the quoting, chain or redirect a command, or be expanded by cmd.exe;
  // `%` is expanded even inside quotes. The empty path names no folder. All are refused before a
  // process starts.
  for (const char* dir : {"C:\\a\"b", "C:\\a & del x", "C:\\a|b", "C:\\a<b", "C:\\a>b", "C:\\a^b", "C:\\%TEMP%", ""}) {
    EXPECT_FALSE(machine.RemoveAfterExit(dir)) << dir;
  }
  EXPECT_TRUE(api.spawned.empty());
}

TEST_F(MachineTest, EnsureConfigDirAppliesTheProtectedList) {
  // An empty string stands for a folder that exists without a list of its own.
  api.dirs["c:\\programdata"] = "";
  ASSERT_TRUE(machine.EnsureConfigDir("C:\\ProgramData\\Lumivale Vigrel"));
  EXPECT_EQ(api.dirs["c:\\programdata\\lumivale vigrel"], kConfigDirSDDL);
  EXPECT_EQ(api.owners["c:\\programdata\\lumivale vigrel"], kAdministratorsSid);
  EXPECT_EQ(api.dirs["c:\\programdata"], "");  // the parent is left alone

  api.dirs["c:\\programdata\\lumivale vigrel"] = "D:(A;OICI;FA;;;WD)";  // loosened by hand
  // A folder that already exists gets the full list again, replacing the entry that let everyone
  // in.
  ASSERT_TRUE(machine.EnsureConfigDir("C:\\ProgramData\\Lumivale Vigrel"));
  EXPECT_EQ(api.dirs["c:\\programdata\\lumivale vigrel"], kConfigDirSDDL);

  ASSERT_TRUE(machine.EnsureConfigDir("E:\\state\\deep\\dir"));
  // Missing parents are created along the way, but only the last folder receives the protected
  // list.
  EXPECT_EQ(api.dirs["e:\\state"], "");
  EXPECT_EQ(api.dirs["e:\\state\\deep"], "");
  EXPECT_EQ(api.dirs["e:\\state\\deep\\dir"], kConfigDirSDDL);

  // Failures are keyed by the operation and the lower-case path. The resulting message uses the
  // path as the caller spelled it.
  api.fail["mkdir f:\\x"] = kAccessDenied;
  auto st = machine.EnsureConfigDir("F:\\x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "F:\\x: Access is denied.");
}

TEST_F(MachineTest, EnsureConfigDirTakesAUsersFolderAwayAndRefusesJunctions) {
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string dir = "C:\\ProgramData\\Lumivale Vigrel";
  // Made by a standard user before the install: the user owns it.
  api.dirs["c:\\programdata"] = "";
  api.dirs["c:\\programdata\\lumivale vigrel"] = "D:(A;OICI;FA;;;" + user + ")";
  // Replacing the access list alone would not be enough: on Windows the owner of a folder can
  // always rewrite its list. The owner has to change too.
  api.owners["c:\\programdata\\lumivale vigrel"] = user;
  // Confirms that the user really has access beforehand, so that losing it below proves something.
  ASSERT_TRUE(api.CanOpen(dir, user));
  ASSERT_TRUE(machine.EnsureConfigDir(dir));
  EXPECT_EQ(api.owners["c:\\programdata\\lumivale vigrel"], kAdministratorsSid);
  EXPECT_EQ(api.dirs["c:\\programdata\\lumivale vigrel"], kConfigDirSDDL);
  EXPECT_FALSE(api.CanOpen(dir, user));
  EXPECT_TRUE(api.CanOpen(dir, "BA"));

  // A junction at the path is refused before anything is changed through it.
  api.dirs["c:\\programdata\\j"] = "D:(A;OICI;FA;;;WD)";
  api.owners["c:\\programdata\\j"] = user;
  api.reparse_dirs.insert("c:\\programdata\\j");
  auto st = machine.EnsureConfigDir("C:\\ProgramData\\j");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "C:\\ProgramData\\j: is a link or junction, not a folder");
  // The list and the owner are both still the user's, which shows that the refusal came before
  // either change.
  EXPECT_EQ(api.dirs["c:\\programdata\\j"], "D:(A;OICI;FA;;;WD)");
  EXPECT_EQ(api.owners["c:\\programdata\\j"], user);

  // Taking ownership can fail (not elevated): the error names the folder.
  api.fail["owner c:\\programdata\\lumivale vigrel"] = kAccessDenied;
  st = machine.EnsureConfigDir(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), dir + ": Access is denied.");
}

TEST_F(MachineTest, RestrictConfigDirRunsIcacls) {
  ASSERT_TRUE(machine.RestrictConfigDir("C:\\ProgramData\\Lumivale Vigrel"));
  // `/inheritance:r` drops inherited entries and `/grant:r` replaces explicit ones. The accounts,
  // LocalSystem and the Administrators group, are given as SIDs because their names differ between
  // Windows languages.
  EXPECT_EQ(run.calls, (std::vector<Call>{{"icacls",
                                           {"C:\\ProgramData\\Lumivale Vigrel", "/inheritance:r", "/grant:r",
                                            "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}}}));
  run.handler = [](const std::string& n, const std::vector<std::string>& a) {
    return ScriptedRunner::Failure(n, a, 5, "Access is denied.");
  };
  EXPECT_FALSE(machine.RestrictConfigDir("C:\\x"));
}

TEST_F(MachineTest, TrayRegistrationAndRemoval) {
  ASSERT_TRUE(tray.InstallTray("C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-tray.exe"));
  // The path is stored with its own quotes, since it contains spaces and Windows runs the value as
  // a command line.
  EXPECT_EQ(run.calls[0],
            (Call{"reg",
                  {"add", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "LumivaleVigrelTray", "/t",
                   "REG_SZ", "/d", "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-tray.exe\"", "/f"}}));

  run.calls.clear();
  run.handler = [](const std::string& n, const std::vector<std::string>& a) {
    return ScriptedRunner::Failure(n, a, 1, "ERROR: The system was unable to find the specified registry key or value.");
  };
  EXPECT_FALSE(tray.InstallTray("C:\\t.exe"));
  run.calls.clear();
  tray.RemoveTray();  // every step runs although each fails
  // The Run entry is deleted first and then the process is ended. The kill matters because a
  // running executable cannot be deleted.
  EXPECT_EQ(run.calls, (std::vector<Call>{
                           {"reg", {"delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                    "LumivaleVigrelTray", "/f"}},
                           {"taskkill", {"/IM", "lumivale-vigrel-tray.exe", "/F"}},
                       }));
  // No Program Files folder is set in the fake, so this path comes from the built-in fallback.
  EXPECT_EQ(api.removed_files,
            std::vector<std::string>{"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-tray.exe"});
}

TEST(SeamRunnerTest, StartsToolsByFullPathAndReportsLikeTheRunner) {
  FakeWinApi api;
  api.system_dir = "C:\\Windows\\system32";
  // Picks an outcome by tool name: `missing` cannot be started, `icacls` exits with 5, `ping`
  // times out, and anything else succeeds with a warning on stderr.
  api.on_process = [](const ProcessSpec& spec, ProcessOutcome& out) -> Code {
    if (spec.application.find("missing") != std::string::npos) return kFileNotFound;
    if (spec.application.find("icacls") != std::string::npos) {
      out.exit_code = 5;
      out.out = "partial\r\n";
      out.err = std::string(600, 'e');
      return kSuccess;
    }
    if (spec.application.find("ping") != std::string::npos) {
      out.timed_out = true;
      out.out = "Pinging";
      return kSuccess;
    }
    out.out = "ok\r\n";
    out.err = "warning";
    return kSuccess;
  };
  // `cmd` has a limit of 60 seconds and 500 characters of error text, while `run` has neither.
  // Using both shows what each limit changes.
  SeamRunner cmd(api, {std::chrono::milliseconds(60'000), 500});
  SeamRunner run(api, {});

  auto r = run.Run("powershell.exe", PowerShellArgs("Get-X | ConvertTo-Json"));
  ASSERT_TRUE(r.ok());
  // The warning on stderr is neither mixed into the output nor treated as a failure.
  EXPECT_EQ(r.output, "ok\r\n");
  // PowerShell lives in a subfolder of the system directory, unlike icacls below, whose name also
  // gains its `.exe`.
  EXPECT_EQ(api.spawned[0].application, "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(api.spawned[0].command_line,
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"Get-X | ConvertTo-Json\"");
  EXPECT_EQ(api.spawned[0].limit_ms, -1);

  r = cmd.Run("icacls", {"C:\\x y", "/grant:r"});
  EXPECT_EQ(api.spawned[1].application, "C:\\Windows\\system32\\icacls.exe");
  EXPECT_EQ(api.spawned[1].limit_ms, 60'000);
  // Output written before the failure is still handed to the caller.
  EXPECT_EQ(r.output, "partial\r\n");
  // The message prefers stderr to stdout. Its 600 characters are cut to 500 and marked with an
  // ellipsis.
  EXPECT_EQ(r.status.error().message(),
            "icacls C:\\x y /grant:r: exit status 5 " + std::string(500, 'e') + "\u2026");
  // Without a limit all 600 characters remain. The space before the colon is what an empty
  // argument list leaves behind.
  EXPECT_EQ(run.Run("icacls", {}).status.error().message(), "icacls : exit status 5 " + std::string(600, 'e'));

  // A timeout is reported as exit status 1. Stderr is empty here, so the text comes from stdout.
  EXPECT_EQ(cmd.Run("ping", {"-n", "99"}).status.error().message(), "ping -n 99: exit status 1 Pinging");
  // A tool that cannot be started has no exit status, so the lookup error takes its place. The
  // trailing space is where the tool's output would follow.
  EXPECT_EQ(cmd.Run("missing", {"a"}).status.error().message(),
            "missing a: exec: \"missing\": executable file not found in $PATH ");
}

}  // namespace
}  // namespace vigrel::platform::windows
