// Users' Downloads folders and the quarantine on Windows, over the
// in-memory seam.
#include <gtest/gtest.h>

#include <limits>

#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform::windows {
namespace {

using fake::FakeWinApi;

constexpr const char* kQ = "c:\\programdata\\lumivale vigrel\\quarantine";

// Starts each test with one real profile on C:, one junction beside it and the parent of the
// quarantine folder. The quarantine folder itself is absent until a test adds it or OpenQuarantine
// makes it.
class WindowsDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.system_dir = "C:\\Windows\\System32";
    for (auto d : {"c:\\users", "c:\\users\\alice", "c:\\users\\alice\\downloads", "c:\\users\\all users",
                   "c:\\programdata", "c:\\programdata\\lumivale vigrel"}) {
      // The fake looks paths up in lower case, so keys written straight into its maps must be
      // lower case. The empty value is the folder's access list.
      api.dirs[d] = "";
    }
    api.reparse_dirs.insert("c:\\users\\all users");
  }
  std::string read(OpenedFile& f) {
    // One byte more than Size is asked for, so data past the reported size would show up in the
    // comparison instead of being cut off.
    std::string out(f.Size() + 1, '\0');
    auto n = f.ReadAt(0, out);
    EXPECT_TRUE(n);
    out.resize(n ? *n : 0);
    return out;
  }

  // Must stay above dl: members are built in this order and destroyed in reverse, so the fake
  // outlives the object that works on it.
  FakeWinApi api;
  WindowsDownloads dl{api};
};

TEST_F(WindowsDownloadsTest, FoldersComeFromTheSystemDriveAndSkipJunctions) {
  auto dirs = dl.Folders();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(Utf8FromPath(dirs[0].path), "C:\\Users\\alice\\Downloads");

  api.system_dir = "D:\\Windows\\System32";
  // bob has no Downloads folder here, yet its path is expected below: Folders names the place
  // without needing it to exist.
  api.dirs["d:\\users"] = "";
  api.dirs["d:\\users\\bob"] = "";
  dirs = dl.Folders();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(Utf8FromPath(dirs[0].path), "D:\\Users\\bob\\Downloads");

  // Without a value the fake fails the system directory call, and the drive falls back to C:.
  api.system_dir.reset();
  dirs = dl.Folders();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(Utf8FromPath(dirs[0].path), "C:\\Users\\alice\\Downloads");
}

TEST_F(WindowsDownloadsTest, AFolderOrFileBehindAReparsePointIsRefused) {
  api.reparse_dirs.insert("c:\\users\\alice\\downloads");
  EXPECT_FALSE(dl.OpenFolder({"c:\\users\\alice\\downloads", -1}));
  api.reparse_dirs.erase("c:\\users\\alice\\downloads");
  // The junction is now a parent of the folder, so checking just the last part of the path would
  // let it through.
  api.reparse_dirs.insert("c:\\users\\alice");
  EXPECT_FALSE(dl.OpenFolder({"c:\\users\\alice\\downloads", -1}));
  api.reparse_dirs.erase("c:\\users\\alice");

  api.PutFile("c:\\users\\alice\\downloads\\plain.exe", "plain");
  api.PutFile("c:\\users\\alice\\downloads\\link.exe", "");
  api.files["c:\\users\\alice\\downloads\\link.exe"].reparse = true;
  api.PutFile("c:\\users\\alice\\downloads\\twice.exe", "two names");
  api.files["c:\\users\\alice\\downloads\\twice.exe"].links = 2;
  api.PutFile("c:\\users\\alice\\downloads\\con", "");
  api.files["c:\\users\\alice\\downloads\\con"].device = true;
  api.dirs["c:\\users\\alice\\downloads\\sub"] = "";

  auto folder = dl.OpenFolder({"c:\\users\\alice\\downloads", -1});
  ASSERT_TRUE(folder);
  auto list = (*folder)->List();
  ASSERT_TRUE(list);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& e : *list) seen.emplace_back(e.name, e.regular);
  // The fake lists folders before files, so sub in fourth place shows that List sorts by name.
  // Unsuitable entries stay in the list, marked as not regular.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"con", false}, {"link.exe", false}, {"plain.exe", true}, {"sub", false}, {"twice.exe", true}}));

  // The last name holds a path separator: Open takes plain names inside the folder, not paths that
  // lead out of it.
  for (auto name : {"link.exe", "twice.exe", "con", "sub", "..\\alice\\x"}) EXPECT_FALSE((*folder)->Open(name)) << name;
  // A file that is gone is no error: the result holds a null pointer, so callers must test both
  // the result and the pointer.
  auto missing = (*folder)->Open("gone.exe");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->get(), nullptr);
  auto f = (*folder)->Open("plain.exe");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(read(**f), "plain");
  // Held open, nobody renames or removes it.
  EXPECT_EQ(api.MoveReplace("c:\\users\\alice\\downloads\\plain.exe", "c:\\users\\alice\\p.exe"), kSharingViolation);
}

TEST_F(WindowsDownloadsTest, TakeMovesByHandleAndSealsTheResult) {
  api.PutFile("c:\\users\\alice\\downloads\\evil.exe", "payload");
  api.files["c:\\users\\alice\\downloads\\evil.exe"].sddl = "D:(A;;FA;;;S-1-5-21-1-2-3-1001)";
  // An earlier copy under the name, read-only: replaced all the same.
  api.dirs[kQ] = "";
  api.PutFile(std::string(kQ) + "\\h.bin", "tampered");
  // The fake refuses to rename over a read-only file, so Take has to deal with this attribute
  // before the move can succeed.
  api.files[std::string(kQ) + "\\h.bin"].read_only = true;

  auto folder = dl.OpenFolder({"c:\\users\\alice\\downloads", -1});
  auto q = dl.OpenQuarantine(kQ);
  ASSERT_TRUE(folder && q);
  // The folder existed with an empty access list, so opening the quarantine also resets the list
  // and owner of a folder it did not create.
  EXPECT_EQ(api.dirs[kQ], kConfigDirSDDL);
  EXPECT_EQ(api.owners[kQ], kAdministratorsSid);
  auto f = (*folder)->Open("evil.exe");
  ASSERT_TRUE(f && *f);
  ASSERT_TRUE((*q)->Take(**folder, "evil.exe", **f, "h.bin"));
  f->reset();
  EXPECT_EQ(api.FileAt("c:\\users\\alice\\downloads\\evil.exe"), nullptr);
  const auto* bin = api.FileAt(std::string(kQ) + "\\h.bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->data, "payload");
  EXPECT_TRUE(bin->read_only);
  EXPECT_EQ(bin->sddl, kPrivateFileSDDL);  // not the user's own list
  EXPECT_EQ(bin->owner, kAdministratorsSid);

  ASSERT_TRUE((*q)->Write("h.txt", "note"));
  EXPECT_EQ(api.FileAt(std::string(kQ) + "\\h.txt")->sddl, kPrivateFileSDDL);
  EXPECT_EQ(*(*q)->Read("h.txt", 100), "note");
  // A missing note reads as empty text, not as an error.
  EXPECT_EQ(*(*q)->Read("none.txt", 100), "");
}

// The fake refuses a rename from d: to c: with kNotSameDevice, which forces Take to copy the data
// and then delete the source.
TEST_F(WindowsDownloadsTest, AcrossVolumesTheCopyIsSealedAndTheDownloadDeleted) {
  api.dirs["d:\\users"] = "";
  api.dirs["d:\\users\\alice"] = "";
  api.dirs["d:\\users\\alice\\downloads"] = "";
  api.PutFile("d:\\users\\alice\\downloads\\evil.exe", "payload");
  // DeleteHandle fails on a read-only file, so the attribute must be cleared before the download
  // can go.
  api.files["d:\\users\\alice\\downloads\\evil.exe"].read_only = true;
  auto folder = dl.OpenFolder({"d:\\users\\alice\\downloads", -1});
  auto q = dl.OpenQuarantine(kQ);
  ASSERT_TRUE(folder && q);
  auto f = (*folder)->Open("evil.exe");
  ASSERT_TRUE(f && *f);
  ASSERT_TRUE((*q)->Take(**folder, "evil.exe", **f, "h.bin"));
  f->reset();
  EXPECT_EQ(api.FileAt("d:\\users\\alice\\downloads\\evil.exe"), nullptr);
  const auto* bin = api.FileAt(std::string(kQ) + "\\h.bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->data, "payload");
  EXPECT_TRUE(bin->read_only);
  EXPECT_EQ(bin->sddl, kPrivateFileSDDL);
  EXPECT_EQ(api.FileAt(std::string(kQ) + "\\h.bin.tmp"), nullptr);
}

TEST_F(WindowsDownloadsTest, AQuarantineJunctionIsRefused) {
  api.dirs[kQ] = "";
  api.reparse_dirs.insert(kQ);
  auto q = dl.OpenQuarantine(kQ);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message().find("link or junction"), std::string::npos);
  // No owner was recorded for the path, so the refusal came before anything was changed through
  // the junction.
  EXPECT_EQ(api.owners.count(kQ), 0u);
}

// File times outside what the wall clock can count (zero from a listing
// that gave none, or made up) are clamped instead of wrapping around.
TEST(FileTime, OutOfRangeTimesAreClamped) {
  // FILETIME counts steps of 100 nanoseconds from 1601, so 10'000'000 of them make the one second
  // checked below.
  constexpr std::int64_t kUnixEpoch = 116444736000000000;
  EXPECT_EQ(FromFileTime(kUnixEpoch), WallTime{});
  EXPECT_EQ(FromFileTime(kUnixEpoch + 10'000'000), WallTime{} + std::chrono::seconds(1));
  EXPECT_LT(FromFileTime(0), WallTime{});
  // Subtracting the epoch from this minimum would overflow 64 bits. Equality is allowed because
  // both times may be clamped to the same value.
  EXPECT_LE(FromFileTime(std::numeric_limits<std::int64_t>::min()), FromFileTime(0));
  EXPECT_GT(FromFileTime(std::numeric_limits<std::int64_t>::max()), FromFileTime(kUnixEpoch));
}

}  // namespace
}  // namespace vigrel::platform::windows
