/*
 * Pins down how long an answer may be cached and how the table behaves when entries expire or it
 * is full. Answers are built as wire bytes by the test helpers, put under plain string keys and
 * read back while a fake clock is moved by hand, so no test waits for real time.
 */
#include "dns/cache.h"

#include <gtest/gtest.h>

#include "dns_test_util.h"

namespace vigrel::dns {
namespace {

using namespace std::chrono_literals;
using test::A;
using test::Answer;
using test::CNAME;
using test::Query;

TEST(CacheTTL, FollowsTheAnswer) {
  Bytes q = Query("a.example", wire::TypeA, 0);
  struct Case {
    const char* what;
    Bytes answer;
    std::optional<std::chrono::seconds> ttl;
  };
  // An answer without records and without an error: there is no TTL to follow, so the fixed 60 s
  // applies.
  Bytes nsSOA = Answer(q, {}, wire::RcodeNoError);
  std::vector<Case> cases = {
      {"smallest answer TTL", Answer(q, {A("192.0.2.1", 3600), A("192.0.2.2", 120)}), 120s},
      {"at least 10 s", Answer(q, {A("192.0.2.1", 5)}), 10s},
      {"at most 300 s", Answer(q, {A("192.0.2.1", 86400)}), 300s},
      {"a TTL with the top bit set counts as 0", Answer(q, {A("192.0.2.1", 600), A("192.0.2.2", 0x80000000u)}), 10s},
      {"NXDOMAIN with a CNAME of 30", Answer(q, {CNAME("b.example", 30)}, wire::RcodeNXDomain), 30s},
      {"NXDOMAIN alone", Answer(q, {}, wire::RcodeNXDomain), 60s},
      {"empty NOERROR", nsSOA, 60s},
      {"SERVFAIL", Answer(q, {A("192.0.2.1")}, wire::RcodeServFail), std::nullopt},
      {"REFUSED", Answer(q, {}, 5), std::nullopt},
      {"not DNS", Bytes{1, 2, 3}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheTTL(c.answer), c.ttl) << c.what;

  // A record that cannot be read ends the scan: only the first counts.
  Bytes cut = Answer(q, {A("192.0.2.1", 200), A("192.0.2.2", 20)});
  // Takes two bytes off the second record's address, so it can't be read and its TTL of 20 is
  // ignored. The 200 of the first lies between 10 and 300 and stands.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(cacheTTL(cut), 200s);
}

class CacheTest : public ::testing::Test {
 protected:
  // Declared before the cache, which is built from it: members are initialised in this order.
  FakeClock clock;
  Cache cache{clock};
  // The ID is 0, so the first two bytes of each answer are 0; the copy test relies on that.
  Bytes q = Query("a.example", wire::TypeA, 0);
};

TEST_F(CacheTest, ExpiresAfterTheTTLAndDeletesOnRead) {
  // The smaller TTL, 120 s, sets the expiry of the whole answer.
  cache.put("k", Answer(q, {A("192.0.2.1", 3600), A("192.0.2.2", 120)}));
  Bytes out;
  clock.Advance(120s);
  EXPECT_TRUE(cache.get("k", out)) << "still valid at exactly its expiry";
  clock.Advance(1ms);
  EXPECT_FALSE(cache.get("k", out));
  EXPECT_EQ(cache.size(), 0u) << "the expired entry was deleted";
}

TEST_F(CacheTest, IgnoresUncacheableAndHandsOutPrivateCopies) {
  cache.put("bad", Answer(q, {}, wire::RcodeServFail));
  cache.put("junk", Bytes{9, 9});
  EXPECT_EQ(cache.size(), 0u);

  Bytes answer = Answer(q, {A("192.0.2.1")});
  cache.put("k", answer);
  answer[0] = 0x55;  // the caller's buffer is not the cache's
  Bytes a, b;
  ASSERT_TRUE(cache.get("k", a));
  // Changes the copy handed out; the next get must not see it.
  a[1] = 0x66;
  ASSERT_TRUE(cache.get("k", b));
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
}

TEST_F(CacheTest, FullTableSweepsExpiredFirstThenEvictsOne) {
  // Room for four entries, filled completely below: two for 10 s and two for 300 s.
  Cache small(clock, 4);
  Bytes shortLived = Answer(q, {A("192.0.2.1", 10)});
  Bytes longLived = Answer(q, {A("192.0.2.1", 300)});
  small.put("s1", shortLived);
  small.put("s2", shortLived);
  small.put("l1", longLived);
  small.put("l2", longLived);
  // One second past the short TTL. The next put finds the table full and removes both expired
  // entries: 4 - 2 + 1 = 3.
  clock.Advance(11s);
  small.put("n1", longLived);
  EXPECT_EQ(small.size(), 3u) << "both expired entries went, no live one";
  Bytes out;
  EXPECT_TRUE(small.get("l1", out));
  EXPECT_TRUE(small.get("l2", out));

  small.put("n2", longLived);  // 4 entries now, all live
  // Nothing has expired this time, so a live entry has to go. The test leaves open which one, as
  // long as it isn't the new one.
  small.put("n3", longLived);
  EXPECT_EQ(small.size(), 4u) << "one live entry made room";
  EXPECT_TRUE(small.get("n3", out));
}

TEST_F(CacheTest, FiveThousandAndFirst) {
  Bytes answer = Answer(q, {A("192.0.2.1", 300)});
  // One more than the default capacity of 5000, so the last put must evict and still be stored.
  for (int i = 0; i < 5001; ++i) cache.put("k" + std::to_string(i), answer);
  EXPECT_EQ(cache.size(), 5000u);
  Bytes out;
  EXPECT_TRUE(cache.get("k5000", out));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.get("k5000", out));
}

TEST_F(CacheTest, TTLsInsideAreNotRewritten) {
  Bytes answer = Answer(q, {A("192.0.2.1", 200)});
  cache.put("k", answer);
  clock.Advance(100s);
  Bytes out;
  ASSERT_TRUE(cache.get("k", out));
  // After 100 of 200 seconds the bytes are still the same: the TTL in the answer isn't counted
  // down.
  EXPECT_EQ(out, answer);
}

}  // namespace
}  // namespace vigrel::dns
