/*
 * Checks, layer by layer, how unwanted names are taken out of a hosts file: first the functions
 * that work on plain text, then the rewrite on real files, then the guard that adds an event, a
 * stored fingerprint and a log line. Clean and Repair both take a predicate that picks the names
 * to drop, so their tests use a small fixed set, while the guard's tests run with the agent's own
 * decision. HostsFile gives each test a folder of its own, and HostsGuard builds on it by pointing
 * a fake host at the same file. Two tests fork, because a changed user or mount namespace must not
 * stay with the test process; their children answer through exit codes.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/files.h"
#include "guards/hosts.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::LogLines;

// The set compares with std::less<>, so a string_view can be looked up without building a string
// first. The asked pointer is copied into the lambda, so the vector must outlive the predicate; it
// receives each name exactly as the caller hands it over.
RemoveFn removing(std::set<std::string, std::less<>> names, std::vector<std::string>* asked = nullptr) {
  return [names = std::move(names), asked](std::string_view h) {
    if (asked) asked->emplace_back(h);
    return names.count(h) > 0;
  };
}

// Each case gives the input, the expected text and the lines reported as changed, which are the
// originals without their line ending. The case with a zero byte passes its length, since a string
// built from the bare literal would stop at that byte. In the last case the unterminated final
// line goes whole, and the newline before it stays because it belongs to the line above.
TEST(HostsClean, Lines) {
  const auto rm = removing({"bad.example", "worse.example"});
  struct Case {
    std::string in, out;
    std::vector<std::string> changed;
  } cases[] = {
      // One name goes: address, a tab, what is left, the comment, the line's own ending.
      {"10.0.0.1 bad.example good.example # mine\r\n", "10.0.0.1\tgood.example # mine\r\n",
       {"10.0.0.1 bad.example good.example # mine"}},
      {"10.0.0.1\t  good.example  bad.example\n", "10.0.0.1\tgood.example\n", {"10.0.0.1\t  good.example  bad.example"}},
      // Every name goes: the whole line, ending included.
      {"a\n10.0.0.1 bad.example worse.example\r\nb\n", "a\nb\n", {"10.0.0.1 bad.example worse.example"}},
      {"10.0.0.1 bad.example#c\n", "", {"10.0.0.1 bad.example#c"}},
      // Compared without case and one trailing dot, written back as they stood.
      {"::1 BAD.Example. Good.Example. x\n", "::1\tGood.Example. x\n", {"::1 BAD.Example. Good.Example. x"}},
      // Nothing to drop, or not an entry: byte for byte.
      {"10.0.0.1 good.example # bad.example\r\n", "10.0.0.1 good.example # bad.example\r\n", {}},
      {"# 10.0.0.1 bad.example\n\n   \n10.0.0.1\nbad.example\n", "# 10.0.0.1 bad.example\n\n   \n10.0.0.1\nbad.example\n", {}},
      {std::string("1.2.3.4 \xff\xfe good\0x\r\r\n5.6.7.8 a", 30), std::string("1.2.3.4 \xff\xfe good\0x\r\r\n5.6.7.8 a", 30), {}},
      // The last line without a newline, mixed endings.
      {"1.1.1.1 a\r\n2.2.2.2 bad.example b\n3.3.3.3 worse.example", "1.1.1.1 a\r\n2.2.2.2\tb\n",
       {"2.2.2.2 bad.example b", "3.3.3.3 worse.example"}},
  };
  for (const auto& c : cases) {
    Cleaned got = Clean(c.in, rm);
    EXPECT_EQ(got.content, c.out) << c.in;
    EXPECT_EQ(got.changed, c.changed) << c.in;
  }
  // Shows the form in which the predicate sees names: lower case and with one trailing dot cut, so
  // "Bad.EXAMPLE." arrives as "bad.example" but "a.." still as "a.".
  std::vector<std::string> asked;
  Clean("10.0.0.1 Bad.EXAMPLE. a..\n", removing({}, &asked));
  EXPECT_EQ(asked, (std::vector<std::string>{"bad.example", "a."}));
}

// Calls the decision directly with default settings, without the case and dot folding that Clean
// does first, so "LOCALHOST." must be kept in that raw form too. Ordinary names such as
// example.org stay, while notlumivale.com goes although it is no subdomain of lumivale.com.
TEST(HostsClean, AgentDecision) {
  const rules::Settings s;
  struct Case {
    std::string_view host;
    bool remove;
  } cases[] = {
      {"localhost", false},          {"LOCALHOST.", false},         {"printer", false},
      {"example.org", false},        {"paypa1-login.example", true}, {"nordvpn.com", true},
      {"api.lumivale.com", true},    {"notlumivale.com", true},     {"cloudflare-dns.com", true},
      {"x.cloudflare-dns.com", true}, {"www.google.com", true},     {"youtube.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(removeHost(c.host, s), c.remove) << c.host;
}

// At most three lines are quoted, and an ellipsis stands for the rest. A single long line is cut
// at 200 bytes, not characters, and moves back to a whole character where needed.
TEST(HostsSummary, Texts) {
  EXPECT_EQ(summarize({"a"}), "a");
  EXPECT_EQ(summarize({"a", "b", "c"}), "a; b; c");
  EXPECT_EQ(summarize({"a", "b", "c", "d", "e"}), "a; b; c; \u2026");
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\u00e9";  // 300 bytes
  EXPECT_EQ(summarize({wide}), wide.substr(0, 200) + "\u2026");
  // The leading "a" shifts every two-byte character by one, so byte 200 would fall inside one. The
  // cut therefore keeps 1 + 198 = 199 bytes.
  EXPECT_EQ(summarize({"a" + wide}), "a" + wide.substr(0, 198) + "\u2026");  // never half a character
  // Exactly 200 bytes still fit, so no ellipsis is added.
  EXPECT_EQ(summarize({std::string(200, 'x')}), std::string(200, 'x'));
}

// ---------------------------------------------------------------------------
// Repair on real files.

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. The folder is
    // removed before it is created, in case an earlier process with the same id left one behind.
    dir = fs::temp_directory_path() / ("vigrel-hosts-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "hosts";
  }
  // The mode is put back first, because an ordinary user cannot delete entries from a folder
  // without write permission.
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
  // The stream is a temporary that closes at the end of its statement, so the text is on file
  // before the mode changes. Setting the mode with chmod makes it exact whatever the umask is.
  void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  // The fallback text matches no expected content, so a failed read shows up in the comparison.
  std::string read(const fs::path& p) { return ReadFile(p).value_or("<unreadable>"); }
  // Lists temporary files still in the folder by their name prefix; rfind with position 0 matches
  // at the start only. Subfolders are not searched, so a link's target folder needs its own call.
  std::vector<std::string> leftovers(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().filename().string().rfind(".hosts-lumivale-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  fs::path dir, file;
  platform::linux_os::LinuxFiles files;
};

const std::string kHosts = "127.0.0.1\tlocalhost\r\n::1 localhost\r\n10.0.0.1 bad.example good.example # mine\r\n";
// Differs from kHosts in the third line alone: the name is gone and the space after the address
// has become a tab. The tab, spaces and CRLF endings elsewhere must survive.
const std::string kCleaned = "127.0.0.1\tlocalhost\r\n::1 localhost\r\n10.0.0.1\tgood.example # mine\r\n";

TEST_F(HostsFile, RewritesKeepingModeAndEveryOtherByte) {
  // Mode 0640 differs from the helper's default 0644, so a replacement file that did not take over
  // the old mode would be noticed.
  put(file, kHosts, 0640);
  Repaired r = Repair(file, removing({"bad.example"}), files);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"10.0.0.1 bad.example good.example # mine"}));
  EXPECT_EQ(read(file), kCleaned);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  EXPECT_TRUE(leftovers(dir).empty());

  // Nothing left to remove: not written at all.
  struct stat before, after;
  ::stat(file.c_str(), &before);
  // A rewrite renames a new file into place, which would change the inode number, so an equal
  // number before and after shows that the file was not replaced.
  r = Repair(file, removing({"bad.example"}), files);
  ::stat(file.c_str(), &after);
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // No file: nothing to do and no error.
  r = Repair(dir / "none", removing({"bad.example"}), files);
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST_F(HostsFile, ReadOnlyFileAndLinkIntoAnotherFolder) {
  const fs::path other = dir / "other";
  fs::create_directories(other);
  // A rename needs write permission on the folder rather than on the file, so mode 0444 does not
  // stop the repair.
  put(other / "real", kHosts, 0444);
  fs::create_symlink(other / "real", file);
  Repaired r = Repair(file, removing({"bad.example"}), files);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(fs::is_symlink(file));  // the link stays a link
  EXPECT_EQ(read(other / "real"), kCleaned);
  // Linux never loosens the mode for the rename.
  EXPECT_EQ(fs::status(other / "real").permissions(), fs::perms(0444));
  // The link and its target are in different folders, so both are searched for a temporary file.
  EXPECT_TRUE(leftovers(other).empty());
  EXPECT_TRUE(leftovers(dir).empty());
}

// A missing file counts as success, but a path that exists and cannot be read as a file must fail.
// The first case is a folder; the second is two links pointing at each other, which never resolve.
TEST_F(HostsFile, UnreadableOrNotAFileIsAnError) {
  fs::create_directories(file);
  EXPECT_FALSE(Repair(file, removing({"bad.example"}), files).status);
  fs::remove(file);
  fs::create_symlink(dir / "loop", file);
  fs::create_symlink(file, dir / "loop");
  EXPECT_FALSE(Repair(file, removing({"bad.example"}), files).status);
}

// Runs body as another user in a child; its exit status is the result.
int asNobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group changes before the user, because without root the process may no longer change its
    // group. Setting the real, effective and saved ids leaves no way back, and 100 marks a failed
    // switch.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal has no exit status, so it is reported as 101, apart from the 100
  // above and the small codes of the body.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 101;
}

TEST_F(HostsFile, UnwritableFolderLeavesTheFileAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Mode 0666 would let the other user write the file in place, while the folder's 0555 forbids
  // creating a temporary file. The unchanged content afterwards shows that Repair does not fall
  // back to writing in place.
  put(file, kHosts, 0666);
  ::chown(dir.c_str(), 65534, 65534);
  ::chmod(dir.c_str(), 0555);
  ::chmod(dir.parent_path().c_str(), 0755);
  // A failed expectation in the child would not reach the parent's test result, so each check has
  // its own code. The last one requires the found line to be reported even though the repair
  // failed.
  EXPECT_EQ(asNobody([&] {
              Repaired r = Repair(file, removing({"bad.example"}), files);
              if (r.status || r.changed) return 1;
              if (r.status.error().message().find("create") == std::string::npos) return 2;
              return r.lines.size() == 1 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(read(file), kHosts);
  EXPECT_TRUE(leftovers(dir).empty());
}

// A file mounted over the hosts file (as containers do) cannot be renamed
// over: the temporary file goes, and the read-only retry is tried once and
// its attribute put back.
class RecordingFiles : public testing::FakeFiles {
 public:
  // The base constructor runs before ordinary members exist, so the journal handed to it is
  // static.
  RecordingFiles() : FakeFiles(journal_) {}
  bool was_read_only = false;
  std::vector<std::string> calls;
  // The answer tells Repair whether the attribute had been set, and so whether it must be put
  // back.
  Result<bool> ClearReadOnly(const fs::path&) override {
    calls.push_back("clear");
    return was_read_only;
  }
  Status SetReadOnly(const fs::path&) override {
    calls.push_back("set");
    return Ok();
  }

 private:
  static inline testing::Journal journal_;
};

TEST_F(HostsFile, RefusedRenameRemovesTheTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  put(file, kHosts);
  put(dir / "mounted", kHosts);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The mounts are made private first, so that the bind mount does not spread to the parent's
    // namespace. It disappears together with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "mounted").c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(100);
    }
    // The rename is refused in both rounds. The attribute is cleared in each, but "set" may follow
    // only when it had been there before.
    for (bool read_only : {false, true}) {
      RecordingFiles rec;
      rec.was_read_only = read_only;
      Repaired r = Repair(file, removing({"bad.example"}), rec);
      if (r.status || r.changed || r.lines.size() != 1) ::_exit(1);
      std::vector<std::string> want = read_only ? std::vector<std::string>{"clear", "set"}
                                                : std::vector<std::string>{"clear"};
      if (rec.calls != want) ::_exit(2);
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(".hosts-lumivale-", 0) == 0) ::_exit(3);
      }
    }
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The parent is outside the child's namespace and reads the file beneath the mount, which must
  // be untouched as well.
  EXPECT_EQ(read(file), kHosts);
}

// ---------------------------------------------------------------------------
// The guard.

class HostsGuard : public HostsFile {
 protected:
  void SetUp() override {
    // The base runs first because it fills in the path that the next line copies.
    HostsFile::SetUp();
    h.opt.hosts_path = file;
  }
  FakeHost h;
  State st;
  LogLines logs;
};

TEST_F(HostsGuard, RepairsReportsAndKeepsTheFingerprint) {
  // Three names are to go but they stand on two lines, and the event counts lines: "2 entries".
  put(file, "10.0.0.1 paypa1-login.example\n10.0.0.2 api.lumivale.com nordvpn.com example.org\n127.0.0.1 localhost\n");
  repairHosts(h, st);
  EXPECT_EQ(read(file), "10.0.0.2\texample.org\n127.0.0.1 localhost\n");
  // The stored value is that of the repaired file. The print from before the rewrite would make
  // the guard's own change look like a new one.
  EXPECT_EQ(st.hosts_print, Fingerprint(file));
  EXPECT_EQ(st.hosts_print.size(), 64u);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].category, "bypass");
  EXPECT_EQ(h.events[0].host, "hosts-file");
  EXPECT_EQ(h.events[0].reason,
            "The hosts file had 2 entries that would get around Vigrel (10.0.0.1 paypa1-login.example; 10.0.0.2 "
            "api.lumivale.com nordvpn.com example.org). Vigrel removed them.");

  put(file, "10.0.0.3 www.google.com\n");
  repairHosts(h, st);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1].reason,
            "The hosts file had 1 entry that would get around Vigrel (10.0.0.3 www.google.com). Vigrel removed them.");

  // Clean already: no event, the fingerprint kept.
  repairHosts(h, st);
  EXPECT_EQ(h.events.size(), 2u);
  EXPECT_EQ(st.hosts_print, Fingerprint(file));
}

TEST_F(HostsGuard, OffOrFailedLeavesTheFingerprintEmpty) {
  put(file, "10.0.0.1 paypa1-login.example\n");
  // Filled beforehand, so that an empty value afterwards proves it was cleared. Empty differs from
  // the print of any readable file, so a later comparison sees a change.
  st.hosts_print = Fingerprint(file);
  h.features["hostsRepair"] = false;
  repairHosts(h, st);
  EXPECT_EQ(st.hosts_print, "");
  EXPECT_EQ(read(file), "10.0.0.1 paypa1-login.example\n");

  // A failure: logged at most hourly, the fingerprint stays empty.
  h.features["hostsRepair"] = true;
  fs::remove(file);
  fs::create_directories(file);
  // The fake clock stands still between these two calls, so the second failure adds no log line.
  // Exactly one hour later the next one is logged again.
  repairHosts(h, st);
  repairHosts(h, st);
  EXPECT_EQ(st.hosts_print, "");
  EXPECT_EQ(logs.Count("hosts file: "), 1);
  h.clk.Advance(1h);
  repairHosts(h, st);
  EXPECT_EQ(logs.Count("hosts file: "), 2);
  EXPECT_TRUE(h.events.empty());
}

TEST(HostsFingerprint, DigestOrEmpty) {
  const fs::path p = fs::temp_directory_path() / ("vigrel-print-" + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << "abc";
  EXPECT_EQ(Fingerprint(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(p);
  // A missing file gives an empty string rather than the digest of empty content.
  EXPECT_EQ(Fingerprint(p), "");
}

}  // namespace
}  // namespace vigrel::guards
