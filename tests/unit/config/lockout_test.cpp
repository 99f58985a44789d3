/*
 * Exercises a count of wrong attempts that is stored as lockout.json in a given directory, looking
 * both at the object in memory and at what a fresh load reads back. CountWrong stores a failure
 * and returns the wait now due, while CheckCounted puts that counting around a caller's own check.
 * Time comes from a FakeClock moved by Advance, so waits of up to a day are tested without
 * sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config_test_util.h"

namespace vigrel::config {
namespace {

using namespace std::chrono;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(Lockout, ParallelWrongAttemptsAreAllCounted) {
  // Each caller loaded the record before any of them wrote it, as separate
  // commands do: every attempt must still count.
  TempDir dir;
  FakeClock clock;
  constexpr int kCallers = 12;
  // One load is copied twelve times, so each copy starts at zero. The total of 60 is reached only
  // if CountWrong adds to the count on disk; copies trusting their own number would end near 5.
  std::vector<Lockout> locks(kCallers, LoadLockout(dir.path()));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (auto& l : locks) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!l.CountWrong(dir.path(), clock.Now())) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(LoadLockout(dir.path()).fails, kCallers * 5);
}

TEST(Lockout, DoublesFromTheFifthFailureUpToADay) {
  TempDir dir;
  FakeClock clock;
  // Entry i is the wait after failure i + 1. From the fifth on, failure n costs 2^(n-5) minutes:
  // the 15th gives 1024, and the 16th would give 2048 but is held at 1440, one day.
  const minutes want[] = {0min, 0min, 0min, 0min, 1min, 2min, 4min, 8min, 16min, 32min, 64min, 128min,
                          256min, 512min, 1024min, 1440min, 1440min};
  Lockout l = LoadLockout(dir.path());
  for (std::size_t i = 0; i < std::size(want); ++i) {
    auto wait = l.CountWrong(dir.path(), clock.Now());
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_EQ(*wait, want[i]) << "failure " << i + 1;
    Lockout back = LoadLockout(dir.path());
    EXPECT_EQ(back.fails, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(back.Wait(clock.Now()), want[i]);
    clock.Advance(want[i]);  // wait it out before the next try
    EXPECT_EQ(l.Wait(clock.Now()), 0ms);
  }
}

TEST(Lockout, RecordFileAndReset) {
  TempDir dir;
  FakeClock clock(FromUnixMillis(1'000'000));
  Lockout l;
  // The directory "sub" does not exist yet, so the first count has to create it. The fifth failure
  // at 1,000,000 ms adds 60,000 ms, hence 1060000 in the file.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.CountWrong(dir / "sub", clock.Now()));
  EXPECT_EQ(ReadText(dir / "sub" / "lockout.json"), R"({"fails":5,"lockedUntil":1060000})");
  clock.Advance(seconds(59));
  EXPECT_EQ(LoadLockout(dir / "sub").Wait(clock.Now()), 1s);

  l.Reset(dir / "sub");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "lockout.json"));
  EXPECT_EQ(l.fails, 0);
  EXPECT_EQ(l.Wait(clock.Now()), 0ms);
  EXPECT_EQ(*l.CountWrong(dir / "sub", clock.Now()), 0ms);
  EXPECT_EQ(LoadLockout(dir / "sub").fails, 1);
}

TEST(Lockout, UnreadableRecordsCountAsNone) {
  TempDir dir;
  EXPECT_EQ(LoadLockout(dir.path()).fails, 0);
  WriteText(dir / "lockout.json", "{\"fails\":");
  EXPECT_EQ(LoadLockout(dir.path()).fails, 0);
  WriteText(dir / "lockout.json", R"({"Fails":7,"lockedUntil":"soon"})");
  Lockout l = LoadLockout(dir.path());
  EXPECT_EQ(l.fails, 7);  // the readable field still counts
  EXPECT_EQ(l.locked_until, 0);
}

TEST(Lockout, AnAttemptThatCannotBeRecordedIsNotMade) {
  TempDir dir;
  FakeClock clock;
  Lockout l;
  ASSERT_TRUE(l.CountWrong(dir.path(), clock.Now()));
  // A directory where the record's temporary file goes makes every write fail.
  std::filesystem::create_directory(dir / "lockout.json.tmp");
  EXPECT_FALSE(l.CountWrong(dir.path(), clock.Now()));

  Lockout m = LoadLockout(dir.path());
  bool checked = false;
  // The lambda would set checked if it ran. The count must be stored before the check is made, or
  // a caller who blocks the write could guess for free.
  auto r = CheckCounted(m, dir.path(), clock.Now(), [&] { return checked = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(checked);
  EXPECT_EQ(m.fails, 1);
}

TEST(Lockout, CheckCounted) {
  TempDir dir;
  FakeClock clock;
  Lockout l;
  for (int i = 0; i < 4; ++i) {
    auto r = CheckCounted(l, dir.path(), clock.Now(), [] { return false; });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->wait, 0ms);
  }
  auto fifth = CheckCounted(l, dir.path(), clock.Now(), [] { return false; });
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->wait, 1min);
  EXPECT_EQ(LoadLockout(dir.path()).fails, 5);

  // The minute earned by the fifth failure has passed here, and a right answer then clears both
  // the object and the file.
  clock.Advance(1min);
  auto right = CheckCounted(l, dir.path(), clock.Now(), [] { return true; });
  ASSERT_TRUE(right);
  EXPECT_TRUE(right->accepted);
  EXPECT_EQ(l.fails, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "lockout.json"));
}

}  // namespace
}  // namespace vigrel::config
