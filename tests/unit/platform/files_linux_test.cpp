// Privileged file writes and the users' homes on Linux, on real files in a
// temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// Owns a directory that mkdtemp creates and removes the whole tree on destruction, so a test
// cleans up even when an ASSERT returns early. p stays empty if the directory could not be made.
struct TempTree {
  TempTree() {
    // mkdtemp rewrites the six X characters in place, so it needs this writable string and not the
    // path's own buffer.
    std::string tmpl = (fs::temp_directory_path() / "vigrel-files.XXXXXX").string();
    if (::mkdtemp(tmpl.data())) p = tmpl;
  }
  ~TempTree() {
    // The error_code overload keeps remove_all from reporting a failure by an exception, which
    // would end the program if it left a destructor.
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  const fs::path& path() const { return p; }
  fs::path p;
};

// Creates missing parents and overwrites the file. The explicit chmod gives the exact mode asked
// for, because the mode of a newly created file is cut by the umask.
void put(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so an expected text that is not empty
// also proves that the file exists.
std::string get(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. stat follows
// links, and when it fails the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class LinuxFilesTest : public ::testing::Test {
 protected:
  fs::path D() const { return dir.path(); }
  TempTree dir;
  LinuxFiles files;
};

TEST_F(LinuxFilesTest, InspectNeverFollowsALink) {
  put(D() / "target", "abc");
  fs::create_symlink(D() / "target", D() / "link");
  // The second name raises the target's link count to the 2 expected below.
  fs::create_hard_link(D() / "target", D() / "hard");
  auto link = files.Inspect(D() / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->exists && link->link);
  auto target = files.Inspect(D() / "target");
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->link);
  EXPECT_EQ(target->links, 2u);
  EXPECT_EQ(target->size, 3u);
  // The parent folder is missing as well. That still counts as a successful answer with exists
  // false, not as an error.
  auto none = files.Inspect(D() / "missing" / "x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  EXPECT_TRUE(files.Inspect(D())->directory);
}

TEST_F(LinuxFilesTest, ReadBoundedRefusesLinksFoldersAndLargeFiles) {
  put(D() / "f", "0123456789");
  fs::create_symlink(D() / "f", D() / "link");
  ASSERT_TRUE(::mkfifo((D() / "fifo").c_str(), 0600) == 0);
  // The limit is inclusive: ten bytes pass with a limit of 10, while the first case below refuses
  // the same file at 9. The fallback "x" keeps a failed read from matching.
  EXPECT_EQ(files.ReadBounded(D() / "f", 10).value_or("x"), "0123456789");
  struct Case {
    fs::path p;
    std::size_t limit;
    std::string error;
  } cases[] = {
      {D() / "f", 9, "larger than 9 bytes"},
      {D() / "link", 100, "is a link"},
      {D(), 100, "not a regular file"},
      {D() / "fifo", 100, "not a regular file"},  // opened without waiting for a writer
      {D() / "missing", 100, "No such file"},
  };
  for (const auto& c : cases) {
    auto r = files.ReadBounded(c.p, c.limit);
    ASSERT_FALSE(r) << c.p;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

// Creation must fail when the name is taken, be it by a link or by a plain file, and leave the
// existing contents alone.
TEST_F(LinuxFilesTest, CreateExclusiveNeverWritesThroughWhatIsThere) {
  ASSERT_TRUE(files.CreateExclusive(D() / "new", "data"));
  EXPECT_EQ(get(D() / "new"), "data");
  EXPECT_EQ(modeOf(D() / "new"), 0600u);
  ASSERT_TRUE(files.CreateExclusive(D() / "tool", "#!", true));
  EXPECT_EQ(modeOf(D() / "tool"), 0755u);

  put(D() / "victim", "keep");
  // The link points at an ordinary writable file, so an open that followed it would succeed and
  // overwrite "keep".
  fs::create_symlink(D() / "victim", D() / "planted");
  EXPECT_FALSE(files.CreateExclusive(D() / "planted", "evil"));
  EXPECT_FALSE(files.CreateExclusive(D() / "new", "again"));
  EXPECT_EQ(get(D() / "victim"), "keep");
  EXPECT_EQ(get(D() / "new"), "data");

  // Replace moves the file over an existing target: the target takes the new contents and the
  // source name is gone.
  ASSERT_TRUE(files.Replace(D() / "new", D() / "victim"));
  EXPECT_EQ(get(D() / "victim"), "data");
  EXPECT_FALSE(fs::exists(D() / "new"));
}

TEST_F(LinuxFilesTest, CopyFileReplacesTheTargetAndLeavesNoNewFile) {
  put(D() / "src.bin", "new build", 0755);
  put(D() / "dst.bin", "old build");
  // A leftover under the ".replaced" name must be cleared by the next successful copy.
  put(D() / "dst.bin.replaced", "from an earlier copy");
  // A planted ".new" link must not redirect the write.
  put(D() / "elsewhere", "untouched");
  fs::create_symlink(D() / "elsewhere", D() / "dst.bin.new");
  ASSERT_TRUE(files.CopyFile(D() / "src.bin", D() / "dst.bin"));
  EXPECT_EQ(get(D() / "dst.bin"), "new build");
  EXPECT_EQ(modeOf(D() / "dst.bin"), 0755u);
  EXPECT_EQ(get(D() / "elsewhere"), "untouched");
  // symlink_status looks at the link itself, so a leftover link would be noticed even if it
  // pointed at nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(D() / "dst.bin.new")));
  EXPECT_FALSE(fs::exists(D() / "dst.bin.replaced"));

  put(D() / "data.json", "{}", 0644);
  ASSERT_TRUE(files.CopyFile(D() / "data.json", D() / "copy.json"));
  EXPECT_EQ(modeOf(D() / "copy.json"), 0600u);  // not executable: owner-only

  // A copy that fails because its source is missing must not have touched the target yet.
  EXPECT_FALSE(files.CopyFile(D() / "missing", D() / "dst.bin"));
  EXPECT_EQ(get(D() / "dst.bin"), "new build");
  // No folder is created for the copy, and nothing is left behind.
  EXPECT_FALSE(files.CopyFile(D() / "src.bin", D() / "nodir" / "x"));
  EXPECT_FALSE(fs::exists(D() / "nodir"));
}

// UserHomesAt reads etc/passwd and etc/login.defs below the given root and checks the folders
// there, but returns each home as passwd spells it, without the root in front. Each rejected entry
// breaks one condition, noted beside it.
TEST(UserHomes, LoginRangeExistingHomesTheUserOwns) {
  TempTree root;
  const fs::path r = root.path();
  const auto me = static_cast<unsigned long>(::getuid());
  // One above this uid is still inside the range me to me + 5, so bob is turned down for the
  // folder's owner and not for his uid.
  const auto other = me + 1;
  // The login range is read from login.defs; put this process's uid inside it.
  put(r / "etc/login.defs", "# comment\nUID_MIN\t" + std::to_string(me) + "\nUID_MAX " + std::to_string(me + 5) + "\n");
  std::string passwd;
  auto line = [&](const std::string& name, unsigned long uid, const std::string& home) {
    passwd += name + ":x:" + std::to_string(uid) + ":100::" + home + ":/bin/sh\n";
  };
  line("alice", me, "/home/alice");
  line("gone", me, "/home/gone");                      // no such folder
  line("bob", other, "/home/bob");                     // the folder is this process's, not bob's
  line("daemon", me + 100, "/var/lib/daemon");         // outside the login range
  line("linked", me, "/home/linked");                  // a link, not a folder
  line("relative", me, "home/rel");                    // not an absolute home
  // A line without the passwd fields is skipped and does not spoil the entries around it.
  passwd += "broken line\n";
  put(r / "etc/passwd", passwd);
  fs::create_directories(r / "home/alice");
  fs::create_directories(r / "home/bob");
  // The folder exists and belongs to this process, which leaves the uid, me + 100 against a
  // maximum of me + 5, as the reason to reject daemon.
  fs::create_directories(r / "var/lib/daemon");
  fs::create_symlink(r / "home/alice", r / "home/linked");
  auto homes = UserHomesAt(r);
  ASSERT_EQ(homes.size(), 1u);
  EXPECT_EQ(homes[0], fs::path("/home/alice"));

  // Without login.defs the default range applies (1000..60000).
  fs::remove(r / "etc/login.defs");
  passwd.clear();
  line("u999", 999, "/home/alice");
  line("u1000", 1000, "/home/alice");
  line("u60001", 60001, "/home/alice");
  put(r / "etc/passwd", passwd);
  // Only root may hand the folder to uid 1000. Of the three entries sharing that home, u1000 alone
  // then qualifies: 999 lies below the range and 60001 above it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((r / "home/alice").c_str(), 1000, 0), 0);
    auto d = UserHomesAt(r);
    ASSERT_EQ(d.size(), 1u);
  } else {
    // Not owned by 1000: nothing qualifies, whatever the range.
    EXPECT_TRUE(UserHomesAt(r).empty());
  }
}

}  // namespace
}  // namespace vigrel::platform::linux_os
