/*
 * Checks the DNS wire code against messages built byte by byte or by the test helpers: reading
 * names, finding the EDNS size, matching an answer to its query, removing cookies, truncating, and
 * writing replies and queries. Functions that shorten or write a message work in the given buffer
 * and return the resulting length, which the test applies with resize before it decodes or
 * compares. The header takes 12 bytes, so the first name sits at offset 12.
 */
#include "dns/wire.h"

#include <gtest/gtest.h>

#include "dns/names.h"
#include "dns_test_util.h"

namespace vigrel::dns {
namespace {

using test::Decode;
using test::Query;

// Only the low byte of each count is written, so a count above 255 would be cut off.
Bytes header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0x12, 0x34, 0x01, 0x00, 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

void append(Bytes& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
}

// Returns nothing when ReadName refuses the bytes, and then leaves end untouched. Otherwise end
// gets the reader's position, which for a compressed name is just past the pointer and not past
// the bytes it leads to.
std::optional<std::string> nameAt(const Bytes& msg, std::size_t pos, std::size_t* end = nullptr) {
  Reader r(msg, pos);
  Name n;
  if (!ReadName(r, &n)) return std::nullopt;
  if (end) *end = r.Pos();
  std::string s;
  AppendNormalized(n, s);
  return s;
}

TEST(Reader, StickyErrorReadsZeroAfterTheEnd) {
  Bytes b = {1, 2, 3};
  Reader r(b);
  EXPECT_EQ(r.U16(), 0x0102);
  EXPECT_EQ(r.U16(), 0);  // one byte left: fails
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.U8(), 0);  // and stays failed although a byte remains
  EXPECT_EQ(r.Left(), 0u);
  Reader big(b);
  big.Skip(SIZE_MAX);  // overflow-safe length check
  EXPECT_FALSE(big.Ok());
}

TEST(Names, CompressionPointersAndTheirLimits) {
  Bytes msg = header(0);
  // offset 12: "example.com"
  append(msg, {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});
  std::size_t www = msg.size();  // "www" + pointer to 12
  append(msg, {3, 'W', 'w', 'W', 0xC0, 12});
  std::size_t end = 0;
  EXPECT_EQ(nameAt(msg, www, &end), "www.example.com");
  EXPECT_EQ(end, www + 6) << "the cursor stops after the pointer";

  Bytes fwd = header(0);
  // Offset 14 holds a readable name, so the refusal comes from the direction of the pointer alone.
  append(fwd, {0xC0, 14, 1, 'a', 0});  // forward pointer
  EXPECT_EQ(nameAt(fwd, 12), std::nullopt);
  Bytes self = header(0);
  append(self, {0xC0, 12});  // points at itself
  EXPECT_EQ(nameAt(self, 12), std::nullopt);
  Bytes ext = header(0);
  // 0x41 has the top bits 01, neither 00 for a plain length nor 11 for a pointer.
  append(ext, {0x41, 0});  // extended label type
  EXPECT_EQ(nameAt(ext, 12), std::nullopt);
  Bytes cut = header(0);
  append(cut, {5, 'a', 'b'});  // label runs past the end
  EXPECT_EQ(nameAt(cut, 12), std::nullopt);

  // A long chain of pointers, each one step back, exceeds the hop limit.
  Bytes chain = header(0);
  append(chain, {0});
  for (int i = 0; i < 40; ++i) {
    // prev is the offset of the entry added last: the root byte at 12 when i is 0, then the
    // two-byte pointers at 13, 15 and so on. The last pointer sits at 91 and needs 40 hops to
    // reach the root; the one at 23, checked below, needs six.
    std::size_t prev = chain.size() - (i == 0 ? 1 : 2);
    append(chain, {0xC0 | static_cast<int>(prev >> 8), static_cast<int>(prev & 0xFF)});
  }
  EXPECT_EQ(nameAt(chain, chain.size() - 2), std::nullopt);
  EXPECT_EQ(nameAt(chain, 12 + 1 + 2 * 5), "") << "a short chain is fine";
}

TEST(Names, LengthLimitOf255CountsExpandedPointers) {
  Bytes msg = header(0);
  // 4 labels of 62 bytes = 252 bytes, then the root: 253 bytes, fine.
  for (int i = 0; i < 4; ++i) {
    msg.push_back(62);
    msg.insert(msg.end(), 62, 'a');
  }
  msg.push_back(0);
  EXPECT_TRUE(nameAt(msg, 12).has_value());
  // "bb" + pointer to it: 3 + 253 = 256 bytes uncompressed.
  std::size_t p = msg.size();
  append(msg, {2, 'b', 'b', 0xC0, 12});
  EXPECT_EQ(nameAt(msg, p), std::nullopt);
}

TEST(Names, NormalizedTextEscapesWhatIsNotAHostCharacter) {
  struct Case {
    Bytes labels;
    std::string want;
  };
  // Letters are lowered, a dot or space inside a label gets a backslash, and bytes such as 0x00
  // and 0xC3 become a backslash with three decimal digits, here 000 and 195. Without the escape,
  // the single label a.b would read like two labels.
  std::vector<Case> cases = {
      {{3, 'W', 'W', 'W', 2, 'E', 'x', 0}, "www.ex"},
      {{3, 'a', '.', 'b', 3, 'c', 'o', 'm', 0}, "a\\.b.com"},
      {{2, 0x00, 0xC3, 0}, "\\000\\195"},
      {{1, ' ', 0}, "\\ "},
      {{0}, ""},
  };
  for (const auto& c : cases) {
    Bytes msg = header(0);
    msg.insert(msg.end(), c.labels.begin(), c.labels.end());
    EXPECT_EQ(nameAt(msg, 12), c.want);
  }
  EXPECT_EQ(Name::FromText("a..b"), std::nullopt);
  EXPECT_EQ(Name::FromText(std::string(64, 'a') + ".com"), std::nullopt);
}

// The advertised size is held between 512 and 4096: 100 gives 512, 8192 gives 4096 and 1232 stays.
// With no readable OPT in the additional section the limit is 512 as well, so hasEDNS is what
// tells that case from an OPT advertising too little.
TEST(Edns, UDPLimitAndHasEDNS) {
  struct Case {
    const char* what;
    Bytes msg;
    std::size_t limit;
    bool edns;
  };
  Bytes plain = Query("example.com", wire::TypeA);
  Bytes e1232 = Query("example.com", wire::TypeA, 1, 1232);
  Bytes e8192 = Query("example.com", wire::TypeA, 1, 8192);
  Bytes e100 = Query("example.com", wire::TypeA, 1, 100);
  // An additional record before the OPT whose length runs past the end.
  Bytes broken = Query("example.com", wire::TypeA, 1);
  // The count now promises two additional records. The one appended has the root name, type 1,
  // class 1, TTL 0 and a length of 0x1000, or 4096, with no data after it, so the walk cannot get
  // past it.
  broken[11] = 2;
  append(broken, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0x10, 0x00});
  // The OPT sits in the answer section, where it does not count.
  Bytes inAnswer = Query("example.com", wire::TypeA, 1, 1232);
  inAnswer[7] = 1;
  inAnswer[11] = 0;
  std::vector<Case> cases = {
      {"no OPT", plain, 512, false},
      {"1232", e1232, 1232, true},
      {"8192 capped", e8192, 4096, true},
      {"below 512", e100, 512, true},
      {"unreadable record first", broken, 512, false},
      {"OPT outside additional", inAnswer, 512, false},
      {"not DNS", Bytes{1, 2, 3}, 512, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udpLimit(c.msg), c.limit) << c.what;
    EXPECT_EQ(hasEDNS(c.msg), c.edns) << c.what;
  }
}

TEST(MatchQuestion, EchoesTheClientsLetterCaseOnlyWhenTheQuestionLinesUp) {
  Bytes query = Query("ExAmPlE.CoM", wire::TypeA, 7);
  Bytes answer = test::Answer(Query("example.com", wire::TypeA, 0), {test::A("192.0.2.1")});
  matchQuestion(answer, query);
  EXPECT_EQ(Decode(answer)->q->name.wire[1], 'E');
  EXPECT_EQ(test::IDOf(answer), 0) << "the ID is not part of the question";

  // Lined up by length but not the same question, or not a response: the
  // answer is left alone.
  struct Case {
    const char* what;
    Bytes answer;
  } cases[] = {
      {"longer name", test::Answer(Query("example.org.uk", wire::TypeA, 0), {})},
      {"another name of the same length", test::Answer(Query("exbmple.com", wire::TypeA, 0), {test::A("6.6.6.6")})},
      {"another type", test::Answer(Query("example.com", wire::TypeAAAA, 0), {})},
      {"the query echoed (QR clear)", Query("example.com", wire::TypeA, 0)},
      {"another opcode", test::Answer(Query("example.com", wire::TypeA, 0), {}, wire::RcodeNoError, 0x2800)},
  };
  // A refused answer must come back byte for byte as it was, so a copy is kept to compare. The
  // opcode case uses 0x2800, which is 5 << 11.
  for (auto& c : cases) {
    Bytes before = c.answer;
    EXPECT_FALSE(matchQuestion(c.answer, query)) << c.what;
    EXPECT_EQ(c.answer, before) << c.what;
    EXPECT_FALSE(answersQuery(before, query)) << c.what;
  }
  // True although the IDs differ, 0 against 7, so the ID has to be compared separately.
  EXPECT_TRUE(answersQuery(answer, query));
  Bytes before;

  // A compressed question name is not read as labels: left alone.
  Bytes odd = header(1);
  append(odd, {0xC0, 12, 0, 1, 0, 1});
  before = odd;
  matchQuestion(odd, Query("ab", wire::TypeA));
  EXPECT_EQ(odd, before);
}

TEST(StripCookies, RemovesOnlyTheCookieOptions) {
  // An OPT record with a padding option, a cookie and another option.
  Bytes q = Query("example.com", wire::TypeA, 7, 1232);
  const Bytes opts = {0, 12, 0, 2, 0, 0,                          // padding, 2 bytes
                      0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8,        // client cookie
                      0, 8, 0, 4, 0, 1, 24, 0};                   // client subnet
  q.insert(q.end(), opts.begin(), opts.end());
  // The options extend the OPT record at the end of q, so the two bytes just before them are its
  // data length and must be raised to 26 for the record to parse.
  q[q.size() - opts.size() - 2] = 0;
  q[q.size() - opts.size() - 1] = static_cast<std::uint8_t>(opts.size());
  ASSERT_TRUE(hasEDNS(q));
  std::size_t n = stripCookies(q);
  // The cookie option takes 12 bytes, 4 for code and length and 8 of data. stripCookies returns
  // the new length and leaves the vector's size alone, so the resize below drops the leftover
  // tail.
  EXPECT_EQ(n, q.size() - 12);
  q.resize(n);
  Bytes want = Query("example.com", wire::TypeA, 7, 1232);
  const Bytes kept = {0, 12, 0, 2, 0, 0, 0, 8, 0, 4, 0, 1, 24, 0};
  want.insert(want.end(), kept.begin(), kept.end());
  want[want.size() - kept.size() - 1] = static_cast<std::uint8_t>(kept.size());
  EXPECT_EQ(q, want);
  EXPECT_EQ(stripCookies(q), q.size()) << "nothing left to strip";
  Bytes plain = Query("example.com", wire::TypeA, 7);
  EXPECT_EQ(stripCookies(plain), plain.size());
}

TEST(Truncate, KeepsHeaderAndFirstQuestionWithConsistentCounts) {
  Bytes query = Query("big.example", wire::TypeTXT, 0x4242);
  Bytes answer = test::Answer(query, {test::TXT(700)}, wire::RcodeNXDomain, wire::FlagAA);
  answer[11] = 0;  // no additional
  ASSERT_GT(answer.size(), 512u);
  EXPECT_EQ(truncate(answer, answer.size(), answer.size()), answer.size());
  auto n = truncate(answer, answer.size(), 512);
  ASSERT_TRUE(n);
  answer.resize(*n);
  auto d = Decode(answer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.id, 0x4242);
  EXPECT_TRUE(d->h.TC());
  EXPECT_TRUE(d->h.flags & wire::FlagAA) << "other flags kept";
  EXPECT_EQ(d->rcode(), wire::RcodeNXDomain);
  EXPECT_EQ(d->h.qdcount, 1);
  EXPECT_EQ(d->h.ancount + d->h.nscount + d->h.arcount, 0);
  EXPECT_EQ(d->qname, "big.example");
  // 12 for the header, 13 for the name (1 + 3 + 1 + 7 + 1) and 4 for type and class.
  EXPECT_EQ(answer.size(), 12u + 13 + 4);

  Bytes junk(600, 0xFF);
  EXPECT_TRUE(truncate(junk, junk.size(), 512)) << "a header of 0xFF parses";
  Bytes tiny = {1, 2, 3};
  EXPECT_EQ(truncate(tiny, 3, 2), std::nullopt);
}

TEST(Reply, HeaderRulesAndTheBlockSOA) {
  Bytes query = Query("x.example", wire::TypeMX, 0xBEEF, std::nullopt,
                      wire::FlagRD | wire::FlagTC | wire::FlagAA | 0x0030 /* AD, CD */ | (2 << 11));
  Reader r(query);
  Header h;
  ReadHeader(r, h);
  Question q;
  ReadQuestion(r, &q);
  Bytes buf(1024);
  // reply writes into buf at its full size and returns the bytes used; buf is then shrunk to that.
  buf.resize(reply(h, &q, wire::RcodeNXDomain, {}, true, buf));
  auto d = Decode(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.id, 0xBEEF);
  // The request's ID, opcode and RD come back, QR and RA are added, and TC, AA and the 0x0030 bits
  // must not be copied.
  EXPECT_EQ(d->h.flags, wire::FlagQR | wire::FlagRA | wire::FlagRD | (2 << 11) | wire::RcodeNXDomain);
  ASSERT_EQ(d->ns.size(), 1u);
  const auto& soa = d->ns[0];
  EXPECT_EQ(soa.type, wire::TypeSOA);
  EXPECT_EQ(soa.ttl, 60u);
  // MNAME, RNAME, then serial 1 and four times 60.
  Bytes tail(soa.rdata.end() - 20, soa.rdata.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 1, 0, 0, 0, 60, 0, 0, 0, 60, 0, 0, 0, 60, 0, 0, 0, 60}));
  Name mname = Name::FromText(BlockSOAServer).value();
  EXPECT_TRUE(std::equal(mname.Bytes().begin(), mname.Bytes().end(), soa.rdata.begin()));

  Bytes formerr(1024);
  formerr.resize(reply(h, nullptr, wire::RcodeFormErr, {}, true, formerr));
  EXPECT_EQ(formerr.size(), 12u) << "no question, so no SOA either";

  Bytes small(20);
  // Header and question alone need 12 + 11 + 4 = 27 bytes, more than the 20 given, and the result
  // is 0 instead of the length of a partial reply.
  EXPECT_EQ(reply(h, &q, wire::RcodeNXDomain, {}, true, small), 0u) << "does not fit";
}

TEST(BuildQuery, RoundTrips) {
  Question q;
  q.name = Name::FromText("probe.example.").value();
  q.type = wire::TypeAAAA;
  q.cls = wire::ClassIN;
  Bytes b(512);
  b.resize(buildQuery(0x0102, q, b));
  auto d = Decode(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.id, 0x0102);
  EXPECT_EQ(d->h.flags, wire::FlagRD);
  EXPECT_EQ(d->qname, "probe.example");
  EXPECT_EQ(d->q->type, wire::TypeAAAA);
  // The trailing dot adds nothing: the name takes 1 + 5 + 1 + 7 + 1 = 15 bytes.
  EXPECT_EQ(b.size(), 12u + 15 + 4);
}

TEST(Names, FixedNamesHaveTheirLengths) {
  EXPECT_EQ(ProbeName().size(), 13u);
  EXPECT_TRUE(ProbeName().ends_with("."));
  EXPECT_TRUE(Name::FromText(ProbeName()).has_value());
}

}  // namespace
}  // namespace vigrel::dns
