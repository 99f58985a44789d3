/*
 * Checks how a Delivery record answers for a sequence number and survives a save and a read. The
 * sent watermark covers numbers up to and including it, and the rejected and unsent ranges
 * override it; a number above it in neither list is waiting. SaveDelivery and ReadDelivery share
 * one file in a directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "records/delivery.h"

using namespace vigrel;
using namespace vigrel::records;

namespace {

using State = Delivery::State;

TEST(Delivery, StateOfARecord) {
  Delivery d;
  d.sent = 10;
  Delivery::Add(d.rejected, {4, 5});
  Delivery::Add(d.unsent, {12, 14});
  struct Case {
    std::int64_t seq;
    State want;
  } cases[] = {
      {0, State::Unknown},  // a line of an older build
      {1, State::Sent},      {3, State::Sent},     {4, State::Rejected}, {5, State::Rejected},
      {10, State::Sent},     {11, State::Waiting}, {12, State::Unsent},  {14, State::Unsent},
      {15, State::Waiting},
  };
  for (const auto& c : cases) EXPECT_EQ(d.Of(c.seq), c.want) << c.seq;
  // The watermark passing a drop does not make it sent.
  d.sent = 20;
  EXPECT_EQ(d.Of(13), State::Unsent);
  EXPECT_EQ(d.Of(15), State::Sent);
  EXPECT_EQ(d.Highest(), 20);
}

TEST(Delivery, RangesMergeAndStayBounded) {
  std::vector<SeqRange> list;
  Delivery::Add(list, {1, 3});
  Delivery::Add(list, {4, 6});  // touching: one range
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].last, 6);
  // Single numbers three apart leave gaps of two, so none of them merge and the list grows until
  // the limit drops old ranges.
  for (std::int64_t i = 0; i < 1000; ++i) Delivery::Add(list, {100 + 3 * i, 100 + 3 * i});
  EXPECT_EQ(list.size(), Delivery::kMaxRanges);
  EXPECT_EQ(list.back().first, 100 + 3 * 999);
  Delivery d;
  d.unsent = list;
  // The cut is at 3070, so the singles 3070, 3073 and so on to 3097 stay: ten ranges.
  d.ForgetBefore(100 + 3 * 990);
  EXPECT_EQ(d.unsent.size(), 10u);
}

TEST(Delivery, SavedAndReadBack) {
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-delivery-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(ReadDelivery(dir).sent, 0) << "none yet";
  Delivery d;
  d.sent = 42;
  Delivery::Add(d.rejected, {7, 9});
  Delivery::Add(d.unsent, {43, 50});
  ASSERT_TRUE(SaveDelivery(dir, d));
  Delivery back = ReadDelivery(dir);
  EXPECT_EQ(back.sent, 42);
  ASSERT_EQ(back.rejected.size(), 1u);
  EXPECT_EQ(back.rejected[0].last, 9);
  ASSERT_EQ(back.unsent.size(), 1u);
  EXPECT_EQ(back.Of(44), State::Unsent);
  // A damaged record reads as nothing acknowledged; odd ranges are skipped.
  ASSERT_TRUE(WriteFileAtomic(dir / kDeliveryFile, R"({"sent":5,"rejected":[[3,1],[2],"x",[2,2]]})"));
  // Of the four entries only [2,2] is a usable range: [3,1] runs backwards, [2] has one number and
  // "x" is no array.
  back = ReadDelivery(dir);
  EXPECT_EQ(back.sent, 5);
  ASSERT_EQ(back.rejected.size(), 1u);
  EXPECT_EQ(back.Of(2), State::Rejected);
  ASSERT_TRUE(WriteFileAtomic(dir / kDeliveryFile, "{"));
  EXPECT_EQ(ReadDelivery(dir).sent, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
