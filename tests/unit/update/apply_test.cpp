// Installing a build against the fake account service over loopback, in
// real temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "account/account.h"
#include "core/files.h"
#include "core/strings.h"
#include "rules/rules.h"
#include "support/fake_account/fake_account.h"
#include "support/tls/test_ca.h"
#include "trust/pins.h"
#include "unit/update/fakes.h"
#include "update/update.h"

namespace vigrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAccountProcess;

// Runs Apply against a real loopback service and checks what it leaves on disk. The Install
// fixture shares one service process across its tests, while SetUp lays out a fresh folder holding
// a running build and describes a matching update in u_. A test then bends u_, the time limits,
// the service's faults or the file layer and calls apply(), which records the two hooks in calls_.
// Afterwards it compares the executable, its .old and .download siblings, the saved record and the
// hook order. The last test builds its own TLS service and client to check pinning.
constexpr std::string_view kNew = "the new build, version 0.3.0\n";
constexpr std::string_view kOld = "the running build\n";

// Tests that walk through several cases call SetUp again themselves. It rebuilds the folder, the
// served file and u_, but leaves calls_, stall_, total_ and clock_ alone, so a loop that changes
// those must reset them.
class Install : public ::testing::Test {
 public:
  // The rules are loaded and the service process started once for the suite; the per-test reset
  // happens in SetUp.
  static void SetUpTestSuite() {
    rules::MustLoad();
    fake_ = std::make_unique<FakeAccountProcess>();
  }
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override {
    fake_->Reset();
    // The process outlives each test, so a fault set by one case has to be cleared before the next
    // one downloads.
    fake_->Control({{"op", "clear_faults"}});
    // The service answers the upload with the SHA-256 of the bytes, and that answer becomes the
    // digest the update promises.
    digest_ = fake_->Control({{"op", "file"}, {"name", "b.bin"}, {"data", Base64Encode(kNew)}})["sha256"];
    root_ = tmp_.path();
    // Only the contents go, since tmp_ owns the folder itself. This matters on repeated calls,
    // when a record or .old sibling from the previous case would otherwise remain.
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    dir_ = root_ / "config";
    fs::create_directories(dir_);
    exe_ = root_ / "lumivale-vigrel";
    ASSERT_TRUE(WriteFileAtomic(exe_, kOld, {.mode = 0755}));
    u_.version = "0.3.0";
    u_.url = fake_->URL() + "/files/b.bin";
    u_.sha256 = digest_;
  }

  account::Client client() const {
    account::Client c;
    c.api = fake_->URL();
    c.version = "0.2.0";
    return c;
  }
  // The options arrive by value, so setting the clock here doesn't alter the caller's copy. The
  // running version is fixed at 0.2.0, and stall_ and total_ are read at call time, so a case may
  // change them just before.
  Status apply(ApplyOptions opt = {}) {
    account::Client c = client();
    c.download_stall = stall_;
    c.download_total = total_;
    opt.clock = &clock_;
    return Apply(c, u_, "0.2.0", exe_, dir_, [this] { calls_.push_back("before"); },
                 [this] { calls_.push_back("after"); }, opt);
  }
  // A missing file reads as a marker that equals neither build, so a comparison fails with a clear
  // message.
  std::string read(const fs::path& p) const { return ReadFile(p).value_or("<missing>"); }
  bool exists(std::string_view suffix) const { return fs::exists(Sibling(exe_, suffix)); }
  std::size_t fileRequests() const { return fake_->Requests("/files/b.bin").size(); }

  static std::unique_ptr<FakeAccountProcess> fake_;
  testsupport::TempDir tmp_;
  fs::path root_, dir_, exe_;
  std::string digest_;
  account::Update u_;
  FakeClock clock_;
  std::vector<std::string> calls_;
  // Generous defaults, so that a limit ends a download only in the cases that shorten it.
  std::chrono::milliseconds stall_ = 30s, total_ = 10min;
};
std::unique_ptr<FakeAccountProcess> Install::fake_;

TEST_F(Install, InstallsAMatchingBuildAndRecordsIt) {
  // An earlier, finished update. The new record must replace its version and healthy flag but
  // carry over its list of failed versions.
  State before;
  before.failed = {"0.2.5"};
  before.to = "0.2.0";
  before.healthy = true;
  ASSERT_TRUE(Save(dir_, before));
  // The document's digest in capitals is the same digest.
  u_.sha256 = ToUpper(digest_);
  ASSERT_TRUE(apply());
  EXPECT_EQ(read(exe_), kNew);
  // The previous build stays beside the new one, which is what a later rollback restores.
  EXPECT_EQ(read(Sibling(exe_, kOldSuffix)), kOld);
  EXPECT_FALSE(exists(kDownloadSuffix));
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_THAT(calls_, ::testing::ElementsAre("before", "after"));

  State s = Load(dir_);
  EXPECT_EQ(s.from, "0.2.0");
  EXPECT_EQ(s.to, "0.3.0");
  EXPECT_EQ(s.at, UnixMillis(clock_.Now()));
  EXPECT_EQ(s.starts, 0);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.failed, std::vector<std::string>{"0.2.5"});
  EXPECT_TRUE(s.Pending());
  ASSERT_EQ(::stat((dir_ / kStateFile).c_str(), &st), 0);
  // The record is readable and writable by its owner alone, whereas the build above is executable
  // by everyone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every refusal and failed download: a clear error, the running build
// untouched, no partial file, no hook called, the record as it was.
TEST_F(Install, RefusalsAndFailedDownloadsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Install&)> setup;
    std::string error;  // the whole text, or its start when it ends in "*"
    // Only false is checked: the service must then have seen no request for b.bin. True makes no
    // claim.
    bool requested = true;
  };
  const std::vector<Case> cases = {
      {"failed before",
       [](Install& t) {
         State s;
         s.failed = {"0.1.0", "0.3.0"};
         ASSERT_TRUE(Save(t.dir_, s));
       },
       "version 0.3.0 was rolled back before; skipping", false},
      {"same version", [](Install& t) { t.u_.version = "0.2.0+abc"; }, "version 0.2.0+abc is not newer than 0.2.0",
       false},
      {"older", [](Install& t) { t.u_.version = "v0.1.9"; }, "version v0.1.9 is not newer than 0.2.0", false},
      {"wrong hash", [](Install& t) { t.u_.sha256 = std::string(64, 'a'); },
       "downloaded update doesn't match its signed hash"},
      {"hash of another length", [](Install& t) { t.u_.sha256 = t.digest_.substr(0, 63); },
       "downloaded update doesn't match its signed hash"},
      {"404", [](Install& t) { t.u_.url = fake_->URL() + "/files/none"; }, "download: status 404", false},
      {"500", [](Install&) { fake_->Fault("/files/b.bin", {{"status", 500}}); }, "download: status 500"},
      {"endless", [](Install&) { fake_->Fault("/files/b.bin", {{"endless", true}}); },
       "download is larger than expected"},
      {"reset", [](Install&) { fake_->Fault("/files/b.bin", {{"cut", 5}}); }, "Get \"*"},
      {"stalled",
       [](Install& t) {
         // With the stall limit cut from 30 s to 1 s and the total still at 10 min, it is the
         // stall limit that ends this download.
         t.stall_ = 1s;
         fake_->Fault("/files/b.bin", {{"trickle", {4, 3.0}}});
       },
       "Get \"*"},
      {"trickling past the total",
       [](Install& t) {
         // Here the stall limit stays at 30 s, so only the 1.5 s total can end a body that keeps
         // arriving.
         t.total_ = 1500ms;
         fake_->Fault("/files/b.bin", {{"trickle", {1, 0.2}}});
       },
       "Get \"*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.setup(*this);
    // Taken after the setup, because "failed before" saves a record of its own. The other cases
    // have none, which reads as an empty string both times.
    const std::string record = ReadFile(dir_ / kStateFile).value_or("");
    auto st = apply();
    ASSERT_FALSE(st);
    if (c.error.ends_with("*")) {
      // The star is dropped before comparing, so "Get \"*" matches any message that starts with
      // Get and a quote.
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(read(exe_), kOld);
    EXPECT_FALSE(exists(kDownloadSuffix));
    // No .old sibling means the swap never began, not that it was undone.
    EXPECT_FALSE(exists(kOldSuffix));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(ReadFile(dir_ / kStateFile).value_or(""), record);
    if (!c.requested) {
      EXPECT_EQ(fileRequests(), 0u);
    }
    // SetUp leaves these three alone, so a shortened limit would otherwise carry into the next
    // case.
    calls_.clear();
    stall_ = 30s;
    total_ = 10min;
  }
}

// The limit is inclusive. kNew is 29 bytes long, so a limit of 29 installs it and 28 is refused.
TEST_F(Install, LimitIsExactAndStopEndsTheDownload) {
  ApplyOptions exact;
  exact.max_download = kNew.size();
  ASSERT_TRUE(apply(exact));

  // The install above replaced the executable, so the running build has to be laid out again.
  SetUp();
  ApplyOptions under;
  under.max_download = kNew.size() - 1;
  EXPECT_EQ(apply(under).error().message(), "download is larger than expected");
  EXPECT_EQ(read(exe_), kOld);
  EXPECT_FALSE(exists(kDownloadSuffix));

  SetUp();
  fake_->Fault("/files/b.bin", {{"trickle", {2, 1.0}}});
  std::stop_source stop;
  ApplyOptions stopping;
  stopping.stop = stop.get_token();
  // The stop comes from another thread because apply() blocks. The trickled body keeps the
  // download open past the 300 ms.
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto st = apply(stopping);
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable ends the process.
  t.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("context canceled"));
  EXPECT_FALSE(exists(kDownloadSuffix));
}

// A failing step of the swap leaves the running build in place, and after
// is still called exactly once.
TEST_F(Install, EachFailingSwapStepIsUndone) {
  struct Case {
    // Matched whole against the operation and file name, so "rename lumivale-vigrel" doesn't also
    // catch the rename of the .download sibling.
    std::string fail;
    // False only for the create step: the download is written before the before hook runs, so a
    // failure there interrupts nothing.
    bool before_called;
  };
  const std::vector<Case> cases = {
      {"create lumivale-vigrel.download", false},
      {"remove lumivale-vigrel.old", true},
      {"rename lumivale-vigrel", true},
      {"rename lumivale-vigrel.download", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    SetUp();
    calls_.clear();
    testing::FaultyFiles files;
    files.fail = {c.fail};
    ApplyOptions opt;
    opt.files = &files;
    auto st = apply(opt);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("injected"));
    // In the last case the running build has already been renamed to .old, so it must have been
    // moved back.
    EXPECT_EQ(read(exe_), kOld);
    EXPECT_FALSE(exists(kDownloadSuffix));
    EXPECT_FALSE(exists(kOldSuffix));
    EXPECT_FALSE(Load(dir_).Pending());
    if (c.before_called) {
      EXPECT_THAT(calls_, ::testing::ElementsAre("before", "after"));
    } else {
      EXPECT_TRUE(calls_.empty());
    }
  }
}

// The record is written after the files are swapped and before the after hook, so this failure has
// to reverse both renames.
TEST_F(Install, UnsavedRecordUndoesTheSwap) {
  // The configuration "folder" is a file: the record cannot be written.
  fs::remove_all(dir_);
  ASSERT_TRUE(WriteFileAtomic(dir_, "not a folder"));
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("update record: "));
  EXPECT_EQ(read(exe_), kOld);
  EXPECT_FALSE(exists(kOldSuffix));
  EXPECT_FALSE(exists(kDownloadSuffix));
  EXPECT_THAT(calls_, ::testing::ElementsAre("before", "after"));
}

TEST_F(Install, UnwritableFolderIsAnError) {
  // The parent folder doesn't exist, so creating the .download sibling fails first and neither
  // hook is reached.
  exe_ = root_ / "missing-folder" / "lumivale-vigrel";
  auto st = apply();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("create "));
  EXPECT_TRUE(calls_.empty());
}

// On Windows the running image cannot be replaced or deleted, only renamed:
// the swap moves it aside, and a later ".old" still running is no obstacle
// to the download.
TEST_F(Install, WindowsSwapRenamesTheRunningImageAside) {
  testing::WindowsFiles files;
  // The model holds its files in memory and uses the path only as a key. The record still goes to
  // the real dir_.
  files.files[exe_.string()] = {std::string(kOld), true};
  ApplyOptions opt;
  opt.files = &files;
  ASSERT_TRUE(apply(opt));
  EXPECT_EQ(files.files.at(exe_.string()).data, kNew);
  EXPECT_FALSE(files.files.at(exe_.string()).running);
  // The running flag travels with the renamed file, so it shows that the old image itself was
  // moved, not copied.
  EXPECT_TRUE(files.files.at(Sibling(exe_, kOldSuffix).string()).running);
  EXPECT_EQ(files.files.count(Sibling(exe_, kDownloadSuffix).string()), 0u);
}

// ---------------------------------------------------------------------------
// The download goes through the account client's pinned connection.

TEST(ApplyPinned, CertificateOutsideThePinsIsRefused) {
  // This test doesn't use the Install fixture, so it loads the rules itself and can run alone.
  rules::MustLoad();
  testsupport::TempDir tmp;
  auto kit = testsupport::MakeTestCAKit(tmp.path(), {"api.lumivale.com"}, {"127.0.0.1"});
  FakeAccountProcess b({"--tls-cert", kit.file("server-b.pem"), "--tls-key", kit.file("server-b.key")},
                       "api.lumivale.com");
  std::string digest = b.Control({{"op", "file"}, {"name", "b.bin"}, {"data", Base64Encode(kNew)}})["sha256"];
  fs::path root = tmp.path(), dir = root / "config", exe = root / "lumivale-vigrel";
  fs::create_directories(dir);
  ASSERT_TRUE(WriteFileAtomic(exe, kOld, {.mode = 0755}));
  account::Client c;
  c.api = b.URL();
  c.version = "0.2.0";
  c.transport.ca_file = kit.file("roots.pem");
  // The host name is mapped to loopback for this port, so the client connects under the real name
  // without a DNS lookup.
  c.transport.resolve = {"api.lumivale.com:" + std::to_string(b.Port()) + ":127.0.0.1"};
  // The service presents server-b's certificate while only ca-a is pinned, so the connection must
  // be refused.
  c.transport.pins = std::vector<std::string>{kit.pins.at("ca-a")};
  std::vector<std::string> refused;
  c.on_pin_failure = [&](const std::string& s) { refused.push_back(s); };
  account::Update u{"update", 0, "linux", "amd64", "0.3.0", b.URL() + "/files/b.bin", digest};
  // The hooks can be null here because the refusal comes during the download, before the swap.
  auto st = Apply(c, u, "0.2.0", exe, dir, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), trust::ErrNotPinned));
  EXPECT_EQ(refused, std::vector<std::string>{"api.lumivale.com"});
  EXPECT_EQ(*ReadFile(exe), kOld);
  EXPECT_FALSE(fs::exists(Sibling(exe, kDownloadSuffix)));
  // The connection is refused before any request is sent, so the service never sees the path.
  EXPECT_TRUE(b.Requests("/files/b.bin").empty());
}

}  // namespace
}  // namespace vigrel::update
