/*
 * Checks the record of used minutes that Usage keeps between flushes. Mark adds a category and
 * minute, Take removes a batch from the oldest end, and Return puts a batch back. The tests pin
 * down the order of a batch, the cap on pending entries and what happens when threads mark and
 * take at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "guardian/usage.h"

using namespace vigrel;
using namespace vigrel::guardian;
using namespace std::chrono;

namespace {

// 2024-03-01T10:00:00Z
const WallTime kTen = FromUnixMillis(1709287200000);

TEST(Bucket, TruncatesToTheMinute) {
  EXPECT_EQ(Bucket(kTen), 1709287200000);
  EXPECT_EQ(Bucket(kTen + 59999ms), 1709287200000);
  EXPECT_EQ(Bucket(kTen + 60s), 1709287260000);
  // Rounds down, not toward zero: one millisecond before the epoch belongs to the minute that
  // starts at -60000.
  EXPECT_EQ(Bucket(FromUnixMillis(-1)), -60000);
}

TEST(Usage, MarkKeepsOneEntryPerCategoryAndMinute) {
  FakeClock clock(kTen);
  Usage u;
  u.Mark("other", clock.Now());
  clock.Advance(59s);
  u.Mark("other", clock.Now());  // 10:00:59, same minute
  u.Mark("video", clock.Now());
  clock.Advance(1s);
  u.Mark("other", clock.Now());  // 10:01:00, a new minute
  EXPECT_EQ(u.Len(), 3u);
  auto got = u.Take(10);
  // Within 10:00 the entries come by category name; the second "other" follows because its minute
  // is later.
  std::vector<Minute> want{{"other", 1709287200000}, {"video", 1709287200000},
                           {"other", 1709287260000}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(u.Len(), 0u);
}

TEST(Usage, TakeReturnsOldestFirstThenByCategory) {
  Usage u;
  // Marked out of order across three minutes and two categories.
  for (int i : {2, 0, 1}) {
    // "video" is marked before "games" in each minute, so the expected order can't come from
    // insertion.
    u.Mark("video", kTen + minutes(i));
    u.Mark("games", kTen + minutes(i));
  }
  auto first = u.Take(3);
  std::vector<Minute> want{{"games", Bucket(kTen)},
                           {"video", Bucket(kTen)},
                           {"games", Bucket(kTen + 1min)}};
  EXPECT_EQ(first, want);
  EXPECT_EQ(u.Len(), 3u);
  // Asking for none removes none, and the next Take still finds all three.
  EXPECT_EQ(u.Take(0).size(), 0u);
  EXPECT_EQ(u.Take(100).size(), 3u);
}

TEST(Usage, TakeInBatchesLeavesTheNewest) {
  Usage u;
  // Marked newest first. The first batch must hold minutes 0 to 499 and leave the 100 from 500 to
  // 599.
  for (int i = 599; i >= 0; --i) u.Mark("other", kTen + minutes(i));
  auto batch = u.Take(500);
  ASSERT_EQ(batch.size(), 500u);
  EXPECT_EQ(batch.front().at, Bucket(kTen));
  EXPECT_EQ(batch.back().at, Bucket(kTen + 499min));
  EXPECT_EQ(u.Len(), 100u);
  EXPECT_EQ(u.Take(500).front().at, Bucket(kTen + 500min));
}

TEST(Usage, CapKeepsTheOldestAndDropsLaterMinutes) {
  Usage u;
  for (std::size_t i = 0; i < Usage::kMaxPending; ++i) u.Mark("other", kTen + minutes(i));
  u.Mark("other", kTen + minutes(Usage::kMaxPending));  // dropped
  // An old minute gets no preference: once the record is full, a new entry is refused whatever its
  // time.
  u.Mark("games", kTen);                                // dropped too: full
  EXPECT_EQ(u.Len(), 6000u);
  // The limit is just a number far above the cap, so this takes everything.
  auto all = u.Take(1u << 30);
  EXPECT_EQ(all.size(), 6000u);
  EXPECT_EQ(all.back().at, Bucket(kTen + minutes(Usage::kMaxPending - 1)));
}

TEST(Usage, ReturnPutsBackInOrderUntilFull) {
  Usage u;
  for (int i = 0; i < 10; ++i) u.Mark("other", kTen + minutes(i));
  auto batch = u.Take(10);
  // While the batch was out, new minutes filled the record almost to the cap.
  for (std::size_t i = 0; i < Usage::kMaxPending - 4; ++i) {
    // These start at minute 100, after the batch's 0 to 9, so whatever is returned sorts to the
    // front. The 5996 entries leave room for four.
    u.Mark("video", kTen + minutes(100 + i));
  }
  // Marking a minute that is already pending must not use up one of the four free places.
  u.Mark("video", kTen + minutes(100));  // already pending: no change
  u.Return(batch);
  EXPECT_EQ(u.Len(), 6000u);
  auto head = u.Take(5);
  // The first four of the batch came back; the rest was dropped.
  ASSERT_EQ(head.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(head[i], batch[i]);
  EXPECT_EQ(head[4].category, "video");

  Usage v;
  v.Mark("other", kTen);
  // "other" is already pending and "games" is new, so two entries remain, not three.
  v.Return({{"other", Bucket(kTen)}, {"games", Bucket(kTen)}});
  EXPECT_EQ(v.Len(), 2u);  // a returned minute that is pending again counts once
}

TEST(Usage, ConcurrentMarksAndTakesLoseNothing) {
  Usage u;
  std::vector<Minute> taken;
  std::atomic<bool> done{false};
  // Until it is joined, the flusher alone touches taken; the main thread reads it afterwards, so
  // it needs no lock.
  std::thread flusher([&] {
    while (!done.load()) {
      auto b = u.Take(50);
      taken.insert(taken.end(), b.begin(), b.end());
    }
  });
  std::vector<std::thread> markers;
  for (int t = 0; t < 4; ++t) {
    markers.emplace_back([&, t] {
      // i * 4 + t gives each thread its own minutes: thread 1 marks 1, 5, 9 and so on. No two
      // marks merge, and 4 times 500 is 2000, well under the cap, so each mark must come out
      // exactly once.
      for (int i = 0; i < 500; ++i) u.Mark(t % 2 ? "video" : "other", kTen + minutes(i * 4 + t));
    });
  }
  for (auto& m : markers) m.join();
  done = true;
  flusher.join();
  // Collects what was marked after the flusher's last Take.
  auto rest = u.Take(1u << 30);
  EXPECT_EQ(taken.size() + rest.size(), 2000u);
}

}  // namespace
