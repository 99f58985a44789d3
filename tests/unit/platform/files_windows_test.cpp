// Privileged file writes, the users' homes and the watchdog's stop on
// Windows, over the in-memory seam.
#include <gtest/gtest.h>

#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform::windows {
namespace {

using fake::FakeWinApi;
using fake::ScriptedRunner;

constexpr const char* kExe = "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe";
constexpr const char* kSrc = "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe";

// api must stay declared before files, because members are built in declaration order and files is
// constructed from api.
class WindowsFilesTest : public ::testing::Test {
 protected:
  FakeWinApi api;
  WindowsFiles files{api};
};

// The hosts repair's one retry: a read-only file cannot be replaced until
// its attribute is cleared, and the attribute goes back when asked.
TEST_F(WindowsFilesTest, ReadOnlyAttributeClearedAndPutBack) {
  const std::string hosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
  api.PutFile(hosts, "old");
  // The fake keys its files by lower-cased path, so direct access to the map has to go through
  // fake::lower.
  api.files[fake::lower(hosts)].attrs = 0x20 | kAttrReadOnly;  // archive, read-only
  api.PutFile(hosts + ".tmp", "new");
  // Establishes the starting point: with the attribute set, the rename over the target is refused
  // even though the new file is there.
  EXPECT_NE(api.MoveReplace(hosts + ".tmp", hosts), kSuccess);

  // The value inside the result tells whether the attribute had been set. The first call clears it
  // and yields true; the second finds nothing to clear and yields false, which is still a success.
  // The caller needs this to know whether to put the attribute back.
  auto was = files.ClearReadOnly(hosts);
  ASSERT_TRUE(was);
  EXPECT_TRUE(*was);
  EXPECT_EQ(api.FileAt(hosts)->attrs, 0x20u);  // nothing but read-only changes
  was = files.ClearReadOnly(hosts);
  ASSERT_TRUE(was);
  EXPECT_FALSE(*was);
  ASSERT_TRUE(files.SetReadOnly(hosts));
  EXPECT_EQ(api.FileAt(hosts)->attrs, 0x20u | kAttrReadOnly);

  // A missing file is an error, unlike a file that simply was not read-only.
  EXPECT_FALSE(files.ClearReadOnly("C:\\none"));
  // Entries in api.fail are keyed by operation and lower-cased path, and make that one call return
  // the given code.
  api.fail["setattributes " + fake::lower(hosts)] = kAccessDenied;
  auto refused = files.ClearReadOnly(hosts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Access is denied."), std::string::npos);
}

TEST_F(WindowsFilesTest, CopyFileOverAFileThatCanBeReplaced) {
  api.PutFile(kSrc, "new build");
  api.PutFile(kExe, "old build");
  // A stale ".new" file from an interrupted copy must neither block this one nor survive it.
  api.PutFile(std::string(kExe) + ".new", "stale");
  ASSERT_TRUE(files.CopyFile(kSrc, kExe));
  ASSERT_NE(api.FileAt(kExe), nullptr);
  EXPECT_EQ(api.FileAt(kExe)->data, "new build");
  EXPECT_EQ(api.FileAt(kExe)->sddl, "");  // an executable keeps its folder's access
  EXPECT_EQ(api.FileAt(std::string(kExe) + ".new"), nullptr);

  // The source is the same executable as above, so the private access checked here follows from
  // the target and not from the source.
  ASSERT_TRUE(files.CopyFile(kSrc, "C:\\ProgramData\\Lumivale Vigrel\\copy.json"));
  EXPECT_EQ(api.FileAt("C:\\ProgramData\\Lumivale Vigrel\\copy.json")->sddl, kPrivateFileSDDL);
}

TEST_F(WindowsFilesTest, CopyFileOverARunningExecutableMovesItAside) {
  api.PutFile(kSrc, "new build");
  api.PutFile(kExe, "old build");
  // busy marks the file as a running image. It cannot be replaced in place but can still be
  // renamed, and that is what the copy relies on.
  api.files[fake::lower(kExe)].busy = true;
  ASSERT_TRUE(files.CopyFile(kSrc, kExe));
  EXPECT_EQ(api.FileAt(kExe)->data, "new build");
  // The old image still runs under its new name; it goes at the next copy.
  const std::string aside = std::string(kExe) + ".replaced";
  ASSERT_NE(api.FileAt(aside), nullptr);
  EXPECT_EQ(api.FileAt(aside)->data, "old build");
  EXPECT_EQ(api.FileAt(std::string(kExe) + ".new"), nullptr);

  // Once the old image is no longer in use, the next copy can delete it along with its own work.
  api.files[fake::lower(aside)].busy = false;  // that process has ended
  ASSERT_TRUE(files.CopyFile(kSrc, kExe));
  EXPECT_EQ(api.FileAt(aside), nullptr);
}

// Covers the worst point to fail: the old file has already been moved aside and the new one cannot
// take its name. The copy must then rename the old file back, or the target path would be left
// empty.
TEST_F(WindowsFilesTest, CopyFilePutsTheTargetBackWhenTheCopyCannotTakeItsPlace) {
  api.PutFile(kSrc, "new build");
  api.PutFile(kExe, "old build");
  // Being busy forces the move-aside path. The failure injected below is keyed on ".new" as the
  // source of a move, so moving the old file aside and back still works.
  api.files[fake::lower(kExe)].busy = true;
  // Neither rename of ".new" into place works.
  api.fail["move " + fake::lower(std::string(kExe) + ".new")] = kAccessDenied;
  auto st = files.CopyFile(kSrc, kExe);
  ASSERT_FALSE(st);
  // The error has to name the target path.
  EXPECT_NE(st.error().message().find(kExe), std::string::npos);
  ASSERT_NE(api.FileAt(kExe), nullptr);
  EXPECT_EQ(api.FileAt(kExe)->data, "old build");
  EXPECT_EQ(api.FileAt(std::string(kExe) + ".new"), nullptr);
  EXPECT_EQ(api.FileAt(std::string(kExe) + ".replaced"), nullptr);

  // A source that is not there leaves everything as it was.
  api.fail.clear();
  EXPECT_FALSE(files.CopyFile("C:\\missing.exe", kExe));
  // The source must be found missing before the target is moved or changed.
  EXPECT_EQ(api.FileAt(kExe)->data, "old build");
  EXPECT_EQ(api.FileAt(std::string(kExe) + ".new"), nullptr);
}

TEST_F(WindowsFilesTest, ReadAndCreateNeverGoThroughAReparsePoint) {
  api.PutFile("C:\\Users\\a\\prefs", "0123456789");
  api.PutFile("C:\\Users\\a\\link", "target's content");
  api.files["c:\\users\\a\\link"].reparse = true;
  // A second hard link does not stop the read below; Inspect just reports the count.
  api.files["c:\\users\\a\\prefs"].links = 2;
  // The limit is inclusive: ten bytes fit in 10 and fail at 9.
  EXPECT_EQ(files.ReadBounded("C:\\Users\\a\\prefs", 10).value_or(""), "0123456789");
  auto big = files.ReadBounded("C:\\Users\\a\\prefs", 9);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than 9"), std::string::npos);
  auto link = files.ReadBounded("C:\\Users\\a\\link", 100);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message().find("is a link"), std::string::npos);

  auto facts = files.Inspect("C:\\Users\\a\\prefs");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->exists);
  EXPECT_EQ(facts->links, 2u);
  EXPECT_TRUE(files.Inspect("C:\\Users\\a\\link")->link);
  EXPECT_FALSE(files.Inspect("C:\\nothing")->exists);

  // The name is taken by a reparse point, so creation fails and the existing contents stay as they
  // are.
  EXPECT_FALSE(files.CreateExclusive("C:\\Users\\a\\link", "x"));
  EXPECT_EQ(api.FileAt("C:\\Users\\a\\link")->data, "target's content");
  ASSERT_TRUE(files.CreateExclusive("C:\\ProgramData\\x.json", "{}"));
  EXPECT_EQ(api.FileAt("C:\\ProgramData\\x.json")->sddl, kPrivateFileSDDL);
  ASSERT_TRUE(files.Replace("C:\\ProgramData\\x.json", "C:\\ProgramData\\y.json"));
  EXPECT_EQ(api.FileAt("C:\\ProgramData\\y.json")->data, "{}");
}

// UserHomes walks the profile list in the registry, expands each path and keeps those that are
// real folders. Entries it cannot use are skipped without losing the others.
TEST(WindowsUserHomes, ProfilesOfPeopleWithAFolder) {
  FakeWinApi api;
  ScriptedRunner run;
  WindowsMachine machine{api, run};
  // With Windows on D:, %SystemDrive% has to come out as "D:". A fixed "C:" would turn alice's
  // path into a folder that does not exist here.
  api.system_dir = "D:\\Windows\\system32";
  auto profile = [&](const std::string& sid, RegType type, const std::string& path) {
    const std::string key = std::string(kProfileList) + "\\" + sid;
    api.RegCreate(Hive::LocalMachine, key);
    RegValue v;
    v.type = type;
    v.text = path;
    api.RegSet(Hive::LocalMachine, key, "ProfileImagePath", v);
  };
  // S-1-5-18 is the LocalSystem account, whose profile must not be listed as a user's home.
  profile("S-1-5-18", RegType::ExpandString, "%systemroot%\\system32\\config\\systemprofile");
  profile("S-1-5-21-1-2-3-1001", RegType::ExpandString, "%SystemDrive%\\Users\\alice");
  profile("S-1-5-21-1-2-3-1002", RegType::String, "E:\\Homes\\bob");
  profile("S-1-5-21-1-2-3-1003", RegType::String, "C:\\Users\\gone");       // folder deleted
  profile("S-1-5-21-1-2-3-1004", RegType::String, "C:\\Users\\junction");   // a reparse point
  // A value of the wrong type holds no path and is passed over.
  profile("S-1-5-21-1-2-3-1005", RegType::Dword, "");
  // The fake's folder keys are lower case, while the homes returned keep the spelling from the
  // registry, as the checks below show.
  api.dirs["d:\\users\\alice"] = "";
  api.dirs["e:\\homes\\bob"] = "";
  api.PutFile("C:\\Users\\junction", "");
  api.files["c:\\users\\junction"].reparse = true;
  auto homes = machine.UserHomes();
  ASSERT_EQ(homes.size(), 2u);
  EXPECT_EQ(homes[0].string(), "D:\\Users\\alice");
  EXPECT_EQ(homes[1].string(), "E:\\Homes\\bob");
}

TEST(WindowsStopService, StopsTheKindAsked) {
  FakeWinApi api;
  ScriptedRunner run;
  FakeClock clock{WallClock::now(), MonoClock::now()};
  // The sleep function does nothing, so a wait inside the service code costs the test no real
  // time.
  WindowsServices svc(api, run, clock, [](std::chrono::milliseconds) {});
  svc.StopService(WatchdogService);
  // Stops the test before calls[0] would be read from an empty list.
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(run.calls[0].name, "sc.exe");
  EXPECT_EQ(run.calls[0].args, (std::vector<std::string>{"stop", "LumivaleVigrelWatchdog"}));
}

}  // namespace
}  // namespace vigrel::platform::windows
