// Pure parts of threat intelligence: hashes, the bundle file, suffixes,
// severities, lookup answers, and private host hashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "intel/intel.h"
#include "intel/privacy.h"

namespace vigrel::intel {
namespace {

// Writes the low bytes of v with the most significant first, by shifting from 8 * (bytes - 1) down
// to 0. be(0x0102, 4) gives the bytes 00 00 01 02.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Builds a bundle as the parser expects it: a 4-byte magic, a 4-byte count, a 4-byte creation
// time, then 9 bytes per entry (8 of hash, 1 of category code), so n entries take 12 + 9n bytes. A
// negative count writes the true number; a value of zero or more is written as it is, so that a
// test can make the header disagree with the data.
std::string bundleBytes(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& entries,
                        std::uint32_t created = 1700000000, std::int64_t count = -1) {
  std::string out = "LVB1";
  out += be(count < 0 ? entries.size() : static_cast<std::uint64_t>(count), 4);
  out += be(created, 4);
  for (auto [h, c] : entries) out += be(h, 8) + static_cast<char>(c);
  return out;
}

TEST(HostHash, FirstEightBytesOfSHA256) {
  // sha256("example.com") begins a379a6f6eeafb9a5.
  EXPECT_EQ(HostHash("example.com"), 0xa379a6f6eeafb9a5ULL);
  // The prefix is the upper 32 bits of the hash. The text forms are padded with zeros to 16 and 8
  // digits, so small values keep a fixed width.
  EXPECT_EQ(HashPrefix(HostHash("example.com")), 0xa379a6f6U);
  EXPECT_EQ(HashText(0xabcULL), "0000000000000abc");
  EXPECT_EQ(PrefixText(0xabcU), "00000abc");
}

// The size must equal 12 + 9 * count exactly. The huge count gives 12 + 9 * 4294967295 =
// 38654705667, which does not fit in 32 bits, so the product has to be formed in 64. Order is
// non-decreasing: equal neighbours pass, a step down from 5 to 4 does not.
TEST(ParseBundle, AcceptsOnlyExactSortedFiles) {
  struct Case {
    const char* name;
    std::string data;
    std::string err;
  } cases[] = {
      {"empty bundle", bundleBytes({}), ""},
      {"short", "LVB1\0\0\0", "not a Lumivale threat bundle"},
      {"magic", "LVB2" + be(0, 8), "not a Lumivale threat bundle"},
      {"one byte too many", bundleBytes({}) + "x", "bundle is 13 bytes, want 12"},
      {"count says more", bundleBytes({{1, 1}}, 0, 2), "bundle is 21 bytes, want 30"},
      {"huge count", bundleBytes({}, 0, 0xffffffff), "bundle is 12 bytes, want 38654705667"},
      {"descending", bundleBytes({{5, 1}, {4, 2}}), "bundle is not sorted"},
      {"equal hashes", bundleBytes({{4, 1}, {4, 2}, {9, 3}}), ""},
  };
  for (const auto& c : cases) {
    auto b = ParseBundle(c.data);
    if (c.err.empty()) {
      EXPECT_TRUE(b) << c.name << ": " << b.error().message();
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().message(), c.err) << c.name;
    }
  }
}

TEST(ParseBundle, FindsByBisection) {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> entries;
  // Ascending multiples of 7919 leave gaps to probe for absent hashes, and the codes run through 1
  // to 17.
  for (std::uint64_t i = 1; i <= 1000; ++i) entries.push_back({i * 7919, static_cast<std::uint8_t>(1 + i % 17)});
  entries.insert(entries.begin() + 10, {entries[10].first, 99});  // duplicate: the first one counts
  // The insert put code 99 in front of the real entry. The swap restores it: index 10 holds code
  // 12 and index 11 holds 99, both under hash 11 * 7919.
  std::swap(entries[10], entries[11]);
  // The largest possible hash as the last entry checks the upper end of the search.
  entries.push_back({~0ULL, 17});
  auto b = ParseBundle(bundleBytes(entries, 1234567));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Len(), entries.size());
  EXPECT_EQ(b->Created(), 1234567u);
  EXPECT_EQ(b->Find(11 * 7919), "social");  // the first of equal hashes counts, not code 99
  EXPECT_EQ(b->Find(7919), "malware");  // code 1 + 1 % 17 = 2
  EXPECT_EQ(b->Find(~0ULL), "csam");
  // Zero lies below the smallest entry and 7920 lies between the first two, so both searches must
  // end without a match.
  EXPECT_EQ(b->Find(0), "");
  EXPECT_EQ(b->Find(7920), "");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Index 11 is the shadowed duplicate; Find answers with the entry before it.
    if (i == 11) continue;
    EXPECT_EQ(b->Find(entries[i].first), CategoryOfCode(entries[i].second)) << i;
  }
  // The bundle may cost little more than its own bytes. With 1002 entries that is at least 9030
  // and at most 9030 + 501 + 8 = 9539.
  EXPECT_GE(b->MemoryBytes(), 12 + 9 * entries.size());
  EXPECT_LE(b->MemoryBytes(), 12 + 9 * entries.size() + entries.size() / 2 + 8);
}

// Multiples of 7919 all sit near zero, so this test spreads hashes over the whole 64-bit range.
// The generator starts from a fixed seed, which makes each run use the same data.
TEST(ParseBundle, FindsSpreadHashesAcrossRanges) {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> entries;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 5000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Clearing the lowest bit guarantees that h | 1 is missing from the bundle, which gives a near
    // miss right beside each entry.
    entries.push_back({x & ~1ULL, static_cast<std::uint8_t>(1 + i % 17)});  // even hashes only
  }
  // Zero and ~1 are the smallest and largest even values, so both ends of the range are occupied.
  entries.push_back({0, 3});
  entries.push_back({~1ULL, 2});
  // ParseBundle refuses unsorted data. Sorting pairs also orders equal hashes by code, and the
  // loop below expects the first of them.
  std::sort(entries.begin(), entries.end());
  auto b = ParseBundle(bundleBytes(entries));
  ASSERT_TRUE(b);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].first == entries[i - 1].first) continue;
    ASSERT_EQ(b->Find(entries[i].first), CategoryOfCode(entries[i].second)) << i;
    ASSERT_EQ(b->Find(entries[i].first | 1), "") << i;  // odd: never present
  }
  // This is one above the largest entry, so the search runs off the end.
  EXPECT_EQ(b->Find(~0ULL), "");
}

// The host is trimmed, lower-cased and stripped of its final dot before it is split. A single
// label yields nothing, and the last label is never offered alone. Beyond seven labels the list is
// the full name plus its last six to two labels: with eight labels, "b.c.d.e.f.evil.example" is
// the one left out.
TEST(Suffixes, MostSpecificFirstAtMostSix) {
  using V = std::vector<std::string>;
  struct Case {
    const char* host;
    V want;
  } cases[] = {
      {"WWW.Example.COM.", {"www.example.com", "example.com"}},
      {"  example.com ", {"example.com"}},
      {"localhost", {}},
      {"", {}},
      {"a.b.c.d.example", {"a.b.c.d.example", "b.c.d.example", "c.d.example", "d.example"}},
      {"a.b.c.d.e.example", {"a.b.c.d.e.example", "b.c.d.e.example", "c.d.e.example", "d.e.example", "e.example"}},
      {"a.b.c.d.e.f.example",
       {"a.b.c.d.e.f.example", "b.c.d.e.f.example", "c.d.e.f.example", "d.e.f.example", "e.f.example",
        "f.example"}},
      // Deeper names keep the registered domain in reach.
      {"a.b.c.d.e.f.evil.example",
       {"a.b.c.d.e.f.evil.example", "c.d.e.f.evil.example", "d.e.f.evil.example", "e.f.evil.example",
        "f.evil.example", "evil.example"}},
      {"1.2.3.4.5.6.7.8.9.x.y", {"1.2.3.4.5.6.7.8.9.x.y", "6.7.8.9.x.y", "7.8.9.x.y", "8.9.x.y", "9.x.y", "x.y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Suffixes(c.host), c.want) << c.host;
}

// A known category beats an unknown or empty one on either side. When neither is known the current
// one stays, as "weird" does against "odd".
TEST(MoreSevere, FollowsTheSeverityOrder) {
  struct Case {
    const char *cur, *next, *want;
  } cases[] = {
      {"adult", "malware", "malware"}, {"malware", "adult", "malware"}, {"csam", "malware", "csam"},
      {"ads", "gaming", "gaming"},     {"", "ads", "ads"},              {"ads", "", "ads"},
      {"ads", "weird", "ads"},         {"weird", "ads", "ads"},         {"weird", "odd", "weird"},
      {"phishing", "phishing", "phishing"},
  };
  for (const auto& c : cases) EXPECT_EQ(MoreSevere(c.cur, c.next), c.want) << c.cur << " " << c.next;
}

// A hash must be 16 hex digits in either case; entries that are too short, hold a "g" or are null
// are dropped without failing the answer. What remains is grouped by prefix, so these seven
// elements become three hashes under two prefixes.
TEST(DecodeLookup, KeepsWellFormedHashesAndBoundsTheTTL) {
  auto ans = DecodeLookup(R"({"m":[
      {"h":"0123456789abcdef","c":"adult"},
      {"h":"0123456789ABCDEF","c":"malware"},
      {"h":"0123456789abcde","c":"csam"},
      {"h":"0123456789abcdeg","c":"csam"},
      {"h":"01234567ffffffff","c":"ads"},
      {"h":"fedcba9876543210","c":"gaming"},
      null],"ttl":3600})");
  ASSERT_TRUE(ans) << ans.error().message();
  EXPECT_EQ(ans->ttl, std::chrono::seconds(3600));
  ASSERT_EQ(ans->prefixes.size(), 2u);
  EXPECT_EQ(ans->prefixes[0].first, 0x01234567u);
  ASSERT_EQ(ans->prefixes[0].second.size(), 2u);
  EXPECT_EQ(ans->prefixes[0].second[0].hash, 0x0123456789abcdefULL);
  EXPECT_EQ(ans->prefixes[0].second[0].category, "malware");  // upper-case text, same hash, more severe
  EXPECT_EQ(ans->prefixes[0].second[1].category, "ads");
  EXPECT_EQ(ans->prefixes[1].first, 0xfedcba98u);

  // A ttl from 60 to 86400 seconds is kept. Anything outside becomes 900 and is not moved to the
  // nearest limit: 59 gives 900, not 60.
  struct TTL {
    const char* doc;
    long want;
  } ttls[] = {{"{}", 900},           {"{\"ttl\":0}", 900},     {"{\"ttl\":30}", 900},
              {"{\"ttl\":59}", 900}, {"{\"ttl\":60}", 60},     {"{\"ttl\":86400}", 86400},
              {"{\"ttl\":86401}", 900}, {"{\"ttl\":-5}", 900}, {"null", 900}};
  for (const auto& t : ttls) {
    auto a = DecodeLookup(t.doc);
    ASSERT_TRUE(a) << t.doc;
    EXPECT_EQ(a->ttl.count(), t.want) << t.doc;
  }
  // Unlike a malformed hash text, a wrong JSON type fails the whole answer, be it a fractional
  // ttl, an object for "m" or a number for "h".
  for (const char* bad : {"", "{", "[]", "{\"ttl\":3600.5}", "{\"m\":{}}", "{\"m\":[1]}", "{\"m\":[{\"h\":5}]}"}) {
    EXPECT_FALSE(DecodeLookup(bad)) << bad;
  }
  // Only the first 4 MiB are read.
  std::string big = "{\"ttl\":120,\"pad\":\"" + std::string(kMaxLookupAnswer, 'x') + "\"}";
  // The cut falls inside the "pad" string, so what was read is not complete JSON.
  EXPECT_FALSE(DecodeLookup(big));
  // Here the object ends well before the limit, and the text after it is ignored.
  EXPECT_TRUE(DecodeLookup("{\"ttl\":120} " + std::string(kMaxLookupAnswer, 'x')));
}

// A new key is 32 bytes written as 64 lower-case hex digits. Host hashes are 16 digits, and the
// host is normalised first, so spelling variants give the same hash while another key gives a
// different one.
TEST(Privacy, KeyedHashOfTheNormalisedHost) {
  std::string k1 = NewKey(), k2 = NewKey();
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k1, k2);

  std::string key = std::string(62, '0') + "01";
  EXPECT_EQ(HashHost(key, "example.com"), "2e109eae7f4c6b98");
  EXPECT_EQ(HashHost(key, " Example.COM. "), "2e109eae7f4c6b98");
  EXPECT_EQ(HashHost(std::string(62, '0') + "02", "example.com").size(), 16u);
  EXPECT_NE(HashHost(std::string(62, '0') + "02", "example.com"), HashHost(key, "example.com"));
  // A key that is not hex, or hex of nothing, keys the HMAC with its text.
  EXPECT_EQ(HashHost("not-hex!", "example.com"), "685020d6beb9e849");
  EXPECT_EQ(HashHost("", "example.com"), "8e35e0a8e5a18b6e");
  EXPECT_EQ(HashHost("abc", "example.com").size(), 16u);  // odd length: not hex
}

// The pair is host text and host hash, with one of them left empty, so a hashed host never travels
// beside its plain name.
TEST(Privacy, OutgoingHashesOnlyPrivateCategories) {
  rules::Settings s;
  s.private_categories = {"adult", "bypass"};
  std::string key(64, 'a');
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Outgoing(key, "x.example", "adult", s), P("", HashHost(key, "x.example")));
  // Being listed as private is not enough: "bypass" is in the list and its host still goes out as
  // text.
  EXPECT_EQ(Outgoing(key, "x.example", "bypass", s), P("x.example", ""));
  EXPECT_EQ(Outgoing(key, "x.example", "malware", s), P("x.example", ""));
  EXPECT_EQ(Outgoing(key, "x.example", "Adult", s), P("x.example", ""));  // exact comparison
  EXPECT_EQ(Outgoing(key, "x.example", "adult", rules::Settings{}), P("x.example", ""));
}

}  // namespace
}  // namespace vigrel::intel
