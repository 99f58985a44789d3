// The record, version order and the checkpoints after a swap, in real
// temporary folders with a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "core/log.h"
#include "support/tls/test_ca.h"
#include "unit/update/fakes.h"
#include "update/update.h"

namespace vigrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks how versions are split and ordered, how the update record is written and read, and what
// happens to a swapped build afterwards. A record is pending until Healthy confirms it; meanwhile
// Started counts launches, and RollbackIfNeeded weighs that count and the record's age. The
// Checkpoints fixture lays out the folder as a swap leaves it, with "new" as the executable and
// "old" beside it. Its tests save a pending record, call one of these functions with a chosen
// time, and compare the files, the record and the hook calls.
TEST(Versions, PartsAndOrder) {
  struct Case {
    std::string v;
    std::array<std::int64_t, 3> want;
  };
  // One leading v and anything from a dash or plus are dropped, missing parts are 0 and a fourth
  // is ignored. A part that isn't a plain number also counts as 0 without spoiling the others:
  // "vv1.2.3" loses one v, "v1" is no number, and the result is 0, 2, 3. The largest 64-bit value
  // is kept, while a longer number becomes 0.
  const std::vector<Case> parts_cases = {
      {"v1.4.2-beta+7", {1, 4, 2}},
      {"0.2.0+7c47a54", {0, 2, 0}},
      {"1.2.3.4", {1, 2, 0}},
      {"1.0", {1, 0, 0}},
      {"", {0, 0, 0}},
      {"vv1.2.3", {0, 2, 3}},
      {"1.x.3", {1, 0, 3}},
      {"99999999999999999999.1.1", {0, 1, 1}},
      {"9223372036854775807.0.1", {9223372036854775807, 0, 1}},
      {" 1.2.3", {0, 2, 3}},
  };
  for (const auto& c : parts_cases) EXPECT_EQ(parts(c.v), c.want) << c.v;

  struct Order {
    std::string a, b;
    bool newer;
  };
  // Parts compare as numbers, so 0.10.0 beats 0.9.9 because 10 is more than 9. Versions that
  // differ only in a prefix, a suffix or missing zeros are equal, and equal is not newer.
  const std::vector<Order> order = {
      {"0.10.0", "0.9.9", true},   {"0.9.9", "0.10.0", false},     {"1.0.0", "1.0", false},
      {"v1.2.3", "1.2.3+abc", false}, {"0.2.1+next", "0.2.0+7c47a54", true}, {"1.2.3-rc1", "1.2.2", true},
      {"2", "1.99.99", true},
  };
  for (const auto& c : order) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " over " << c.b;
}

TEST(Record, WrittenWithTwoSpacesAndReadBack) {
  testsupport::TempDir tmp;
  State s{"0.2.0", "0.3.0", 1700000000123, 2, false, {"0.2.5"}};
  ASSERT_TRUE(Save(tmp.path(), s));
  // Compared byte for byte, so key order, indentation and the missing final newline are all fixed.
  EXPECT_EQ(*ReadFile(fs::path(tmp.path()) / kStateFile),
            "{\n  \"from\": \"0.2.0\",\n  \"to\": \"0.3.0\",\n  \"at\": 1700000000123,\n  \"starts\": 2,\n"
            "  \"healthy\": false,\n  \"failed\": [\n    \"0.2.5\"\n  ]\n}");
  EXPECT_EQ(Load(tmp.path()), s);
  // An empty list leaves the key out altogether instead of writing an empty array.
  EXPECT_EQ(Encode(State{}).find("failed"), std::string::npos);
}

// Whatever is wrong with the file, it reads as no update pending.
TEST(Record, DamageReadsEmpty) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path();
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it is removed again before the test ends.
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  const std::string good = Encode(State{"0.2.0", "0.3.0", 1700000000123, 1, false, {"0.2.5"}});
  // Cuts the record at each length from 0 to one byte short of complete. Even the text lacking
  // only its closing brace must not yield a partial record.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_TRUE(WriteFileAtomic(dir / kStateFile, good.substr(0, n)));
    EXPECT_EQ(Load(dir), State{}) << n;
  }
  // Mostly well-formed JSON with a wrong type, a number that is out of range or fractional, or a
  // top level that isn't an object. One bad field empties the whole record.
  for (std::string text : {R"({"to": 3})", R"({"starts": "1"})", R"({"healthy": 1})", R"({"failed": "0.3.0"})",
                           R"({"failed": [1]})", R"({"at": 1e400})", R"({"at": 99999999999999999999})",
                           R"({"at": 1.5})", R"([])", R"("x")"}) {
    ASSERT_TRUE(WriteFileAtomic(dir / kStateFile, text));
    EXPECT_EQ(Load(dir), State{}) << text;
  }
  // null is the default, as everywhere in the product's records.
  ASSERT_TRUE(WriteFileAtomic(dir / kStateFile, R"({"to": "0.3.0", "failed": null})"));
  EXPECT_EQ(Load(dir).to, "0.3.0");
  fs::remove(dir / kStateFile);
  // A folder under the record's name makes the read itself fail, which must also give the empty
  // state.
  fs::create_directory(dir / kStateFile);
  EXPECT_EQ(Load(dir), State{});
  log::SetSink(nullptr);
  EXPECT_FALSE(lines.empty());
}

// SetUp is also called by the tests that need a fresh layout midway. It rebuilds the files but
// keeps calls_, which those tests clear where they check it.
class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
    dir_ = fs::path(tmp_.path()) / "config";
    fs::create_directories(dir_);
    exe_ = fs::path(tmp_.path()) / "lumivale-vigrel";
    ASSERT_TRUE(WriteFileAtomic(exe_, "new", {.mode = 0755}));
    ASSERT_TRUE(WriteFileAtomic(Sibling(exe_, kOldSuffix), "old", {.mode = 0755}));
  }
  // Saves an unconfirmed update from 0.2.0 to 0.3.0. The older failed entry is there to show that
  // a rollback adds to the list and doesn't replace it.
  void pending(std::int64_t at, std::int64_t starts = 0) {
    ASSERT_TRUE(Save(dir_, State{"0.2.0", "0.3.0", at, starts, false, {"0.1.0"}}));
  }
  // The time is passed in, so a test picks the record's age exactly without moving the clock.
  Rollback rollback(WallTime now, RollbackOptions opt = {}) {
    return RollbackIfNeeded(dir_, exe_, now, [this] { calls_.push_back("before"); },
                            [this] { calls_.push_back("after"); }, opt);
  }
  std::string exe() const { return ReadFile(exe_).value_or("<missing>"); }

  testsupport::TempDir tmp_;
  fs::path dir_, exe_;
  FakeClock clock_;
  std::vector<std::string> calls_;
};

TEST_F(Checkpoints, StartedAndHealthyOnlyForThePendingVersion) {
  const auto at = UnixMillis(clock_.Now());
  pending(at);
  // The version still running before the swap is not the pending one, so its start isn't counted.
  Started(dir_, "0.2.0");
  EXPECT_EQ(Load(dir_).starts, 0);
  Started(dir_, "0.3.0");
  Started(dir_, "0.3.0");
  EXPECT_EQ(Load(dir_).starts, 2);

  EXPECT_FALSE(Healthy(dir_, "0.2.0", exe_));
  EXPECT_TRUE(fs::exists(Sibling(exe_, kOldSuffix)));
  // Confirming the pending version sets the flag and deletes the .old build, so from here on there
  // is nothing to roll back to.
  EXPECT_TRUE(Healthy(dir_, "0.3.0", exe_));
  EXPECT_TRUE(Load(dir_).healthy);
  EXPECT_FALSE(fs::exists(Sibling(exe_, kOldSuffix)));
  // Once confirmed, nothing more counts.
  EXPECT_FALSE(Healthy(dir_, "0.3.0", exe_));
  Started(dir_, "0.3.0");
  EXPECT_EQ(Load(dir_).starts, 2);
}

TEST_F(Checkpoints, RollbackIsDueAfterTheLimitOrAThirdStart) {
  const WallTime now = clock_.Now();
  struct Case {
    std::string name;
    std::chrono::nanoseconds age;
    std::int64_t starts;
    bool due;
  };
  // Either trigger is enough: an age of at least 300 s or at least three starts. A clock set back
  // gives a negative age, which never reaches the limit, but three starts still count.
  const std::vector<Case> cases = {
      {"299.999 s", 299'999ms, 0, false},
      {"299.999999999 s", 300s - 1ns, 0, false},
      {"300 s", 300s, 0, true},
      {"two starts", 10s, 2, false},
      {"three starts", 10s, 3, true},
      {"clock set back", -3600s, 0, false},
      {"clock set back, three starts", -3600s, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    calls_.clear();
    // At is in whole milliseconds; the age is measured from it.
    const std::int64_t at = UnixMillis(now);
    pending(at, c.starts);
    // Built from the stored milliseconds, not from now, so a fraction of a millisecond can't shift
    // the boundary. If the clock is coarser than a nanosecond, the cast shortens 299.999999999 s,
    // which keeps it below 300 s.
    Rollback r = rollback(FromUnixMillis(at) + std::chrono::duration_cast<WallClock::duration>(c.age));
    EXPECT_EQ(r.rolled_back, c.due);
    EXPECT_TRUE(r.status) << r.status.error().message();
    if (c.due) {
      EXPECT_EQ(r.from, "0.2.0");
      EXPECT_EQ(r.to, "0.3.0");
      EXPECT_EQ(exe(), "old");
      EXPECT_FALSE(fs::exists(Sibling(exe_, kOldSuffix)));
      // The rejected build is moved aside under this suffix during the swap and deleted
      // afterwards.
      EXPECT_FALSE(fs::exists(Sibling(exe_, kFailedSuffix)));
      // The record is no longer pending, and 0.3.0 joins the failed versions, which makes Apply
      // skip it from then on.
      EXPECT_EQ(Load(dir_), (State{"", "", 0, 0, false, {"0.1.0", "0.3.0"}}));
      EXPECT_THAT(calls_, ::testing::ElementsAre("before", "after"));
    } else {
      EXPECT_EQ(exe(), "new");
      EXPECT_TRUE(Load(dir_).Pending());
      EXPECT_TRUE(calls_.empty());
    }
  }
  // A shorter limit for tests.
  SetUp();
  pending(UnixMillis(now));
  RollbackOptions quick;
  quick.after = 2s;
  // An age equal to the limit is already due, as with the default.
  EXPECT_TRUE(rollback(now + 2s, quick).rolled_back);
}

TEST_F(Checkpoints, NoPreviousBuildChangesNothing) {
  // 400,000 ms is 400 s, past the 300 s limit, so the missing .old build is all that prevents the
  // rollback.
  pending(UnixMillis(clock_.Now()) - 400'000);
  fs::remove(Sibling(exe_, kOldSuffix));
  const std::string record = *ReadFile(dir_ / kStateFile);
  // The second pass must give the same error, which shows that the first left the record pending.
  for (int pass = 0; pass < 2; ++pass) {
    Rollback r = rollback(clock_.Now());
    EXPECT_FALSE(r.rolled_back);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(),
              "no previous build to roll back to: stat " + Sibling(exe_, kOldSuffix).string() +
                  ": no such file or directory");
  }
  EXPECT_EQ(*ReadFile(dir_ / kStateFile), record);
  EXPECT_EQ(exe(), "new");
  // The previous build is looked for before the first hook, so nothing is stopped for a rollback
  // that can't happen.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Checkpoints, RecordReadAgainAfterTheAgentStopped) {
  pending(UnixMillis(clock_.Now()) - 400'000);
  // The agent confirmed the build while the watchdog waited for it to stop.
  auto r = RollbackIfNeeded(
      dir_, exe_, clock_.Now(), [this] { ASSERT_TRUE(Healthy(dir_, "0.3.0", exe_)); },
      [this] { calls_.push_back("after"); });
  EXPECT_FALSE(r.rolled_back);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(exe(), "new");
  EXPECT_TRUE(Load(dir_).healthy);
  // The before hook here confirms the build and logs nothing. The after hook still has to run
  // although no file moved, since before has already done its part.
  EXPECT_THAT(calls_, ::testing::ElementsAre("after"));
}

TEST_F(Checkpoints, FailedRenameOrSaveIsReported) {
  pending(UnixMillis(clock_.Now()) - 400'000);
  testing::FaultyFiles files;
  // Fails the second rename, when the new build has already been moved to its failed name. The
  // checks below require it to be back in place.
  files.fail = {"rename lumivale-vigrel.old"};
  RollbackOptions opt;
  opt.files = &files;
  Rollback r = rollback(clock_.Now(), opt);
  EXPECT_FALSE(r.rolled_back);
  EXPECT_THAT(r.status.error().message(), ::testing::HasSubstr("injected"));
  EXPECT_EQ(exe(), "new");
  EXPECT_FALSE(fs::exists(Sibling(exe_, kFailedSuffix)));
  // Still pending, so the next call can try again, as the second half of this test does.
  EXPECT_TRUE(Load(dir_).Pending());
  EXPECT_THAT(calls_, ::testing::ElementsAre("before", "after"));

  // Rolled back, but the record cannot be saved (its temporary sibling is
  // a folder): both are said.
  calls_.clear();
  fs::create_directory(dir_ / "update.json.tmp");
  r = rollback(clock_.Now());
  // The two results are independent: the files were rolled back even though the status reports an
  // error.
  EXPECT_TRUE(r.rolled_back);
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().message(), ::testing::StartsWith("update record: "));
  EXPECT_EQ(exe(), "old");
}

// Models a swap interrupted between its two renames, with the executable gone and the previous
// build beside it. The old file is moved, not copied, so it can be put back only once.
TEST_F(Checkpoints, MissingExecutableIsPutBack) {
  fs::remove(exe_);
  EXPECT_TRUE(RestoreMissing(exe_));
  EXPECT_EQ(exe(), "old");
  EXPECT_FALSE(RestoreMissing(exe_));  // nothing missing now
  fs::remove(exe_);
  EXPECT_FALSE(RestoreMissing(exe_));  // and nothing to put back
}

}  // namespace
}  // namespace vigrel::update
