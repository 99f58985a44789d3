// The download scan on real files below a made-up root: two users, their
// Downloads folders, and an account hash service that answers from a table.
#include "guards/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/files.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;

// Gives the hex form in which the scan passes a hash to the lookup, so it can serve as key in the
// table and as expected file name.
std::string sha(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

void put(const fs::path& p, std::string_view data, int uid = 1000) {
  // The temporary stream is destroyed at the end of the statement, so the data is written and the
  // file closed before its owner changes.
  std::ofstream(p, std::ios::binary) << data;
  ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
}

void setMod(const fs::path& p, std::time_t sec) {
  // The pair is access time and modification time. Both get the same second, and a symbolic link
  // would be stamped itself rather than its target.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// The service it hands out keeps a pointer to this object, so the object must outlive every copy
// of that service.
struct Hashes {
  std::map<std::string, account::HashVerdict> verdicts;  // by sha256
  std::vector<std::string> asked;
  int failures = 0;  // the next lookups that fail
  HashService service() {
    HashService svc;
    svc.usable = true;
    svc.lookup = [this](std::string_view h, account::HashVerdict& out) -> Status {
      // Recorded before the failure is decided, so a failed lookup shows up in the list too.
      asked.emplace_back(h);
      if (failures > 0) {
        --failures;
        return Failf("Get \"https://account.test/api/vigrel/hash\": connection refused");
      }
      auto it = verdicts.find(std::string(h));
      // An unknown hash gets a default verdict with an Ok status, which is a different case from a
      // lookup that fails.
      out = it == verdicts.end() ? account::HashVerdict{} : it->second;
      return Ok();
    };
    return svc;
  }
  void malicious(std::string_view content, std::string name = "Test.Trojan") {
    verdicts[sha(content)] = {true, "malicious", std::move(name), "test"};
  }
};

// A scan's memory lives in st, so successive scan() calls in a test build on each other. The usual
// course is one scan for the baseline, one to notice a new file and one to look it up.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing a file's owner to another user needs root. The skip leaves SetUp at once, before
    // root and host are set.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the test users their folders";
    root = fs::temp_directory_path() / ("vigrel-dl-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "etc");
    // The user ids here must match those given to the home folders below.
    std::ofstream(root / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                          "alice:x:1000:1000::/home/alice:/bin/bash\n"
                                          "bob:x:1001:1001::/home/bob:/bin/bash\n";
    for (auto [user, uid] : {std::pair{"alice", 1000}, std::pair{"bob", 1001}}) {
      fs::create_directories(root / "home" / user);
      ASSERT_EQ(::chown((root / "home" / user).c_str(), uid, uid), 0);
    }
    // Alice alone gets a Downloads folder; tests that want one for bob make it themselves.
    alice = root / "home/alice/Downloads";
    fs::create_directory(alice);
    ASSERT_EQ(::chown(alice.c_str(), 1000, 1000), 0);
    state = root / "state";
    fs::create_directory(state);
    host = std::make_unique<FakeHost>();
    host->fp.downloads.SetRoot(root);
    host->opt.dir = state;
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when root is still empty.
    if (!root.empty()) fs::remove_all(root);
  }

  void scan() { scanDownloads(*host, st, hashes.service()); }

  fs::path root, alice, state;
  std::unique_ptr<FakeHost> host;
  State st;
  Hashes hashes;
};

TEST(Partial, Names) {
  // The endings are matched without regard to case, as file.TMP shows, while "~$" and the dot
  // count at the start of the name.
  for (auto name : {"~$report.docx", ".hidden", "setup.exe.crdownload", "file.TMP", "a.part", "b.download",
                    "c.partial", "d.opdownload", "~$"}) {
    EXPECT_TRUE(partial(name)) << name;
  }
  // A bare "tmp" has no ending, "part.exe" has the word in the wrong place, and "a~$b" has the
  // marker in the middle.
  for (auto name : {"report.docx", "setup.exe", "tmp", "part.exe", "a~$b"}) EXPECT_FALSE(partial(name)) << name;
}

TEST_F(DownloadsTest, OnlyNewStableFilesAreLookedUpAndTheMaliciousOneIsQuarantined) {
  const std::string evil = "MZ evil payload";
  hashes.malicious(evil);
  // The old file's content is listed as malicious too. If the baseline were looked up, it would be
  // asked for and moved away.
  put(alice / "old.exe", evil + " (old)");
  hashes.malicious(evil + " (old)");
  // bob's Downloads leads to a folder that is not his.
  fs::create_directory_symlink(root / "etc", root / "home/bob/Downloads");
  std::ofstream(root / "etc/shadow") << "root:secret";
  scan();  // baseline
  EXPECT_TRUE(hashes.asked.empty());

  // Of everything added from here on, new.exe alone qualifies. The others are a lock file, a
  // partial download, an empty file, a link, a pipe and a file with two names.
  put(alice / "new.exe", evil);
  put(alice / "~$a.docx", "lock");
  put(alice / "b.crdownload", "half");
  put(alice / "empty", "");
  fs::create_symlink(root / "etc/shadow", alice / "shadow");
  // Opening a pipe for reading normally waits for a writer, so a scan that didn't pass it over
  // could hang here.
  ASSERT_EQ(::mkfifo((alice / "pipe").c_str(), 0644), 0);
  put(alice / "twice", "two names");
  fs::create_hard_link(alice / "twice", alice / "twice-again");
  scan();  // first sight: pending
  EXPECT_TRUE(hashes.asked.empty());
  // The file is unchanged since the scan before, so it counts as complete and is hashed.
  scan();
  EXPECT_EQ(hashes.asked, std::vector<std::string>{sha(evil)});

  const std::string h = sha(evil);
  EXPECT_FALSE(fs::exists(alice / "new.exe"));
  EXPECT_TRUE(fs::exists(alice / "old.exe"));
  const fs::path q = state / "quarantine";
  struct stat sb {};
  // The quarantined file is named after its hash, is readable by its owner alone, and now belongs
  // to the scanning user instead of alice.
  ASSERT_EQ(::stat((q / (h + ".bin")).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0400u);
  EXPECT_EQ(sb.st_uid, ::geteuid());
  ASSERT_EQ(::stat(q.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((q / (h + ".txt")).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(q / (h + ".bin")), evil);
  // The fake clock hasn't moved since the scan, so the time in the note can be computed
  // afterwards, cut to whole seconds.
  const std::string at = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(host->clk.Now()));
  EXPECT_EQ(*ReadFile(q / (h + ".txt")),
            "original: " + (alice / "new.exe").string() + "\nquarantined: " + at + "\nsha256: " + h + "\n");

  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].category, "malware");
  EXPECT_EQ(host->events[0].host, "download:" + h.substr(0, 16));
  EXPECT_EQ(host->events[0].reason, "new.exe matched Test.Trojan. Vigrel moved it to quarantine (" + q.string() + ").");

  scan();  // nothing changed: nothing more
  EXPECT_EQ(hashes.asked.size(), 1u);
}

TEST_F(DownloadsTest, ChangesWaitFailuresRetryAndOnlyTheExactVerdictCounts) {
  scan();
  put(alice / "grows.bin", "part one");
  put(alice / "flaky.exe", "flaky");
  put(alice / "shouty.exe", "shouty");
  // The capital M is the point: the verdict must equal "malicious" exactly, so this file stays
  // where it is.
  hashes.verdicts[sha("shouty")] = {true, "Malicious", "", "test"};
  // The failure isn't used up by the next scan, because files seen for the first time aren't
  // looked up yet.
  hashes.failures = 1;  // the first lookup (flaky.exe) fails
  scan();
  // The size goes from 8 to 18 bytes, so the file counts as new again and has to wait one more
  // scan.
  put(alice / "grows.bin", "part one, part two");
  scan();
  // flaky failed, shouty's verdict is not "malicious"; grows changed.
  EXPECT_EQ(hashes.asked, (std::vector<std::string>{sha("flaky"), sha("shouty")}));
  scan();
  // flaky retried, grows now stable (listing order); shouty done.
  EXPECT_EQ(hashes.asked,
            (std::vector<std::string>{sha("flaky"), sha("shouty"), sha("flaky"), sha("part one, part two")}));
  scan();
  EXPECT_EQ(hashes.asked.size(), 4u);
  EXPECT_TRUE(fs::exists(alice / "shouty.exe"));
  EXPECT_TRUE(host->events.empty());

  // A new modification time is a new version.
  setMod(alice / "shouty.exe", 1'000'000'000);
  // Content and size are the same as before; the time alone reopens a finished file. It takes two
  // scans, since a changed file is pending first.
  scan();
  scan();
  EXPECT_EQ(hashes.asked.back(), sha("shouty"));
}

TEST_F(DownloadsTest, TwentyPerScanAndTheSizeBounds) {
  scan();
  for (int i = 0; i < 25; ++i) put(alice / fmt::format("f{:02}", i), fmt::format("file {}", i));
  // Sparse: 512 MiB exactly is read, one byte more is not.
  for (auto [name, size] : {std::pair{"at-limit", kMaxScanSize}, std::pair{"over-limit", kMaxScanSize + 1}}) {
    int fd = ::open((alice / name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The file grows without data being written, and the gap reads as zero bytes. That is why the
    // expected hash below is taken over zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  scan();
  scan();
  ASSERT_EQ(hashes.asked.size(), 20u);
  EXPECT_EQ(hashes.asked.front(), sha(std::string(kMaxScanSize, '\0')));
  // There are 26 files within the bounds, 25 small ones and at-limit. The cap lets 20 through and
  // the other six follow here; nothing is dropped.
  scan();
  EXPECT_EQ(hashes.asked.size(), 26u);
  scan();
  EXPECT_EQ(hashes.asked.size(), 26u);
}

TEST_F(DownloadsTest, NoScanWithoutAnAccountAndTheBaselineComesAfterConnecting) {
  // A default HashService isn't usable. The scan must then leave the state empty, so that the
  // first usable scan takes the baseline and early.exe falls into it.
  HashService off;
  put(alice / "early.exe", "early");
  scanDownloads(*host, st, off);
  EXPECT_FALSE(st.downloads.has_value());
  scan();  // baseline now
  scan();
  EXPECT_TRUE(hashes.asked.empty());
}

TEST_F(DownloadsTest, QuarantineKeepsAnEqualCopyReplacesAnotherAndReportsWhenItCannotMove) {
  const std::string evil = "same bytes";
  hashes.malicious(evil, "");
  const std::string h = sha(evil);
  const fs::path q = state / "quarantine";
  fs::create_directory(q);
  // An equal copy is already in quarantine under this hash, with a note about where it came from.
  std::ofstream(q / (h + ".bin")) << evil;
  std::ofstream(q / (h + ".txt")) << "original: /elsewhere\nquarantined: then\nsha256: " + h + "\n";
  scan();
  // The line break tests the note's format. There it must appear as a backslash and n, or a file
  // name could add lines of its own; the finding keeps the name as it is.
  put(alice / "again\nnot a line.exe", evil);
  scan();
  scan();
  EXPECT_FALSE(fs::exists(alice / "again\nnot a line.exe"));
  const std::string note = *ReadFile(q / (h + ".txt"));
  // The new record is appended, so the first origin of the same content is not lost.
  EXPECT_TRUE(HasPrefix(note, "original: /elsewhere\nquarantined: then\nsha256: " + h + "\noriginal: ")) << note;
  EXPECT_NE(note.find("again\\nnot a line.exe\nquarantined: "), std::string::npos) << note;
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].reason,
            "again\nnot a line.exe matched known malware. Vigrel moved it to quarantine (" + q.string() + ").");

  // Something else under the hash's name is replaced.
  const std::string other = "other bytes";
  hashes.malicious(other);
  // The name promises a hash that this content doesn't have, so the existing file can't be taken
  // for an equal copy.
  std::ofstream(q / (sha(other) + ".bin")) << "tampered";
  put(alice / "other.exe", other);
  scan();
  scan();
  EXPECT_EQ(*ReadFile(q / (sha(other) + ".bin")), other);

  // A quarantine that cannot be made: the file stays and the text says so.
  fs::remove_all(q);
  // A plain file in the folder's place makes opening the quarantine fail, even for root.
  std::ofstream(q) << "not a folder";
  const std::string third = "third bytes";
  hashes.malicious(third);
  put(alice / "third.exe", third);
  scan();
  scan();
  EXPECT_TRUE(fs::exists(alice / "third.exe"));
  // One finding for each of the three malicious files, including the one that stayed.
  ASSERT_EQ(host->events.size(), 3u);
  EXPECT_TRUE(HasPrefix(host->events[2].reason, "third.exe matched Test.Trojan. Vigrel could not move it ("))
      << host->events[2].reason;
  EXPECT_TRUE(HasSuffix(host->events[2].reason, "); don't open it."));
}

TEST_F(DownloadsTest, AcrossVolumesTheDownloadIsCopiedAndRemoved) {
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // A rename can't cross file systems, so the test needs two different devices to reach the
  // copying path.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path elsewhere = shm / ("vigrel-dl-" + std::to_string(::getpid()));
  fs::remove_all(elsewhere);
  fs::create_directory(elsewhere);
  // The target must belong to alice. In the first test bob's link led to a folder of another owner
  // and was not followed.
  ASSERT_EQ(::chown(elsewhere.c_str(), 1000, 1000), 0);
  fs::remove(alice);
  fs::create_directory_symlink(elsewhere, alice);  // the one link that is followed

  const std::string evil = "cross-volume payload";
  hashes.malicious(evil);
  scan();
  put(elsewhere / "x.exe", evil);
  scan();
  scan();
  const std::string h = sha(evil);
  EXPECT_FALSE(fs::exists(elsewhere / "x.exe"));
  const fs::path bin = state / "quarantine" / (h + ".bin");
  struct stat sb {};
  ASSERT_EQ(::stat(bin.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0400u);
  EXPECT_EQ(sb.st_uid, ::geteuid());
  EXPECT_EQ(*ReadFile(bin), evil);
  // The copy goes through a temporary name, which must be gone once the file is complete.
  EXPECT_FALSE(fs::exists(state / "quarantine" / (h + ".bin.tmp")));
  // This folder lies outside root, so TearDown doesn't cover it.
  fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace vigrel::guards
