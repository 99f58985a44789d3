// The query pipeline and forwarding, driven through Server::Handle with
// scripted upstreams and, where plain DNS is involved, a scripted server
// on loopback.
#include "dns/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "core/log.h"
#include "core/strings.h"
#include "dns/server_impl.h"
#include "dns_test_util.h"

namespace vigrel::dns {
namespace {

using namespace std::chrono_literals;
using test::A;
using test::AAAA;
using test::Answer;
using test::CNAME;
using test::Decode;
using test::FakeUpstream;
using test::IDOf;
using test::PlainServer;
using test::Query;

// GoogleTest runs SetUp once, after main has started and before the first test, so the rules are
// loaded by the time the default classification in ServerTest needs them.
class RulesEnv : public ::testing::Environment {
 public:
  void SetUp() override { rules::MustLoad(); }
};
// Registration has to happen before RUN_ALL_TESTS, which a namespace-scope initializer guarantees.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free it.
const auto* const kRulesEnv = ::testing::AddGlobalTestEnvironment(new RulesEnv);

// An upstream answering every A query with 192.0.2.1 and every AAAA with
// 2001:db8::1 (TTL 300).
Result<Bytes> goodAnswer(const Bytes& q) {
  auto d = Decode(q);
  if (d->q->type == wire::TypeAAAA) return Answer(q, {AAAA("2001:db8::1", 300)});
  return Answer(q, {A("192.0.2.1", 300)});
}
// The error text matters: the log-limit test searches for it, joined with itself, in the logged
// line.
Result<Bytes> failing(const Bytes&) { return Failf("upstream down"); }

// Fixture that builds a Server over scripted upstreams and a fake clock. A test fills the callback
// slots before or after make(), because the hooks read the slots at call time through this.
class ServerTest : public ::testing::Test {
 protected:
  // Builds srv with one FakeUpstream per script, tried in the order given. It appends to ups
  // without clearing it, so a test that calls it twice must clear ups first; otherwise the new
  // server starts again with the old upstreams. The ASSERT inside leaves only make(), not the
  // calling test.
  void make(std::vector<FakeUpstream::Script> scripts) {
    for (auto& s : scripts) ups.push_back(std::make_shared<FakeUpstream>(std::move(s)));
    ServerOptions o;
    o.clock = &clock;
    // The counter i lives in the closure, hence mutable: call n gets ups[n], and the Upstream
    // argument is ignored. With several upstreams, notifier ends up holding the one passed last.
    o.make_exchanger = [this, i = std::size_t{0}](const Upstream&, PinNotifier n) mutable
        -> Result<std::shared_ptr<Exchanger>> {
      notifier = std::move(n);
      return std::shared_ptr<Exchanger>(ups.at(i++));
    };
    // The hooks forward to the fixture's slots, which each test sets as it needs.
    Hooks h;
    // A test's own decide wins; without one, the built-in classifier runs on the fixture's
    // settings, which are the defaults unless replaced.
    h.decide = [this](std::string_view host, DecideLater& later) -> std::optional<Decision> {
      if (decide) return decide(host, later);
      return ClassifyWith(settings)(host, later);
    };
    // The lock covers the append only. Tests read blocks without it, after ask() has returned.
    h.on_block = [this](const Block& b) {
      std::lock_guard l(mu);
      blocks.push_back(b);
    };
    h.on_allow = [this](std::string_view host) {
      if (on_allow) on_allow(host);
    };
    // Hands out the current snapshot, which is null until withNetwork() has been called. Tests
    // that leave it null have no network servers to fall back to.
    h.network = [this] { return network; };
    h.on_answer = [this](std::string_view host, std::span<const IPAddr> addrs) {
      if (on_answer) on_answer(host, addrs);
    };
    h.on_pin_failure = [this](std::string_view name) {
      if (on_pin_failure) on_pin_failure(name);
    };
    // Default-constructed Upstreams are enough, since the factory above looks only at how often it
    // is called. Their count must equal ups.size(), or ups.at() throws.
    auto s = New(std::vector<Upstream>(ups.size()), std::move(h), o);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
  }
  // Installs a decision table. Keys must be lowercase and without a trailing dot, the form in
  // which the server passes hosts; a host not in the table is allowed. Each consultation adds to
  // decisions, and the decision carries the fixture's profile.
  void decideBy(std::map<std::string, rules::Verdict> table) {
    decide = [this, table = std::move(table)](std::string_view host, DecideLater&) -> std::optional<Decision> {
      decisions.fetch_add(1);
      auto it = table.find(std::string(host));
      return Decision{it == table.end() ? rules::AllowVerdict : it->second, profile};
    };
  }
  // Runs one message through the pipeline and decodes the reply, or returns nullopt when the
  // server stays silent. The raw reply stays in last for tests that look at bytes. The default
  // limit of 512 is the classic size of a UDP reply without EDNS.
  std::optional<test::Decoded> ask(const Bytes& q, std::size_t limit = 512, std::string_view client = {}) {
    last = srv->Handle(q, limit, client);
    if (!last) return std::nullopt;
    return Decode(*last);
  }
  // Swaps in a new immutable Network, so a test can change servers halfway through without
  // touching a snapshot already handed out.
  void withNetwork(std::vector<std::string> servers, std::vector<std::string> search = {}) {
    network = std::make_shared<const Network>(Network{std::move(servers), std::move(search)});
  }

  // The server options hold a plain pointer to this clock. Members are destroyed in reverse order,
  // so its place before srv lets it outlive the server.
  FakeClock clock;
  std::vector<std::shared_ptr<FakeUpstream>> ups;
  std::unique_ptr<Server> srv;
  PinNotifier notifier;
  // Empty means the built-in classifier decides.
  std::function<std::optional<Decision>(std::string_view, DecideLater&)> decide;
  std::function<void(std::string_view)> on_allow;
  std::shared_ptr<const Network> network;
  std::function<void(std::string_view, std::span<const IPAddr>)> on_answer;
  std::function<void(std::string_view)> on_pin_failure;
  std::shared_ptr<const rules::Settings> settings = std::make_shared<const rules::Settings>();
  // Its id is what a Block reports as profile when the decision came from decideBy().
  std::shared_ptr<const rules::Profile> profile = [] {
    rules::Profile p;
    p.id = "kid";
    return std::make_shared<const rules::Profile>(p);
  }();
  std::mutex mu;
  std::vector<Block> blocks;
  std::atomic<int> decisions{0};
  // Raw bytes of the latest reply, overwritten by the next ask(); empty if there was no reply.
  std::optional<Bytes> last;
};

// The two flags are allowed and flagged, so this verdict is a plain block. Compare the true, true
// pair in the flagged-lookup test, which is answered as well as recorded.
rules::Verdict blockedAs(std::string category, std::string reason = "Blocked.") {
  return rules::Verdict{false, false, std::move(category), std::move(reason)};
}

// A message with the QR bit set is itself a response, and three bytes cannot hold the 12-byte
// header. Replying to the former could set two servers answering each other. Both still count in
// Served().
TEST_F(ServerTest, MalformedMessagesAndResponsesGetNoReplyButCount) {
  make({goodAnswer});
  Bytes response = Query("a.example", wire::TypeA, 1, std::nullopt, wire::FlagQR);
  EXPECT_FALSE(ask(response));
  EXPECT_FALSE(ask(Bytes{1, 2, 3}));
  EXPECT_EQ(srv->Served(), 2u);
  EXPECT_EQ(ups[0]->calls, 0);
}

TEST_F(ServerTest, QuestionCountAndOpcode) {
  make({goodAnswer});
  Bytes two = Query("a.example", wire::TypeA, 9);
  // Bytes 4 and 5 of the header are QDCOUNT, so this claims two questions while the message
  // carries one. The reply is FORMERR with no question section, but it keeps the ID so that the
  // client can match it.
  two[5] = 2;
  auto d = ask(two);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rcode(), wire::RcodeFormErr);
  EXPECT_EQ(d->h.qdcount, 0);
  EXPECT_EQ(d->h.id, 9);

  Bytes none = Query("a.example", wire::TypeA, 9);
  // Now the count says zero although the question's bytes are still there.
  none[5] = 0;
  EXPECT_EQ(ask(none)->rcode(), wire::RcodeFormErr);
  Bytes cut = Query("a.example", wire::TypeA, 9);
  // A question ends with two bytes of type and two of class. Dropping three leaves half of the
  // type, so the header reads well but the question does not.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(ask(cut)->rcode(), wire::RcodeFormErr);

  // The opcode sits in flag bits 11 to 14, so 1 << 11 is opcode 1, an inverse query. The question
  // is readable here, so the NOTIMP reply can echo it, unlike the FORMERR case above.
  auto inverse = ask(Query("a.example", wire::TypeA, 9, std::nullopt, wire::FlagRD | (1 << 11)));
  ASSERT_TRUE(inverse);
  EXPECT_EQ(inverse->rcode(), wire::RcodeNotImp);
  EXPECT_EQ(inverse->qname, "a.example");
  EXPECT_EQ(ups[0]->calls, 0);
}

TEST_F(ServerTest, HealthCheckNameIsAnsweredWithoutAnyCallback) {
  make({goodAnswer});
  decideBy({});
  decide = [this](std::string_view, DecideLater&) -> std::optional<Decision> {
    decisions.fetch_add(1);
    return Decision{blockedAs("adult"), nullptr};
  };
  std::string upper(HealthCheckName);
  // The name must be recognised whatever its letter case.
  upper[0] = 'L';
  auto a = ask(Query(upper, wire::TypeA));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->an.size(), 1u);
  EXPECT_EQ(a->addr(0), "127.0.0.1");
  EXPECT_EQ(a->an[0].ttl, 0u);
  // The name exists but has no IPv6 address, so the reply is NOERROR with an empty answer and an
  // SOA, not NXDOMAIN.
  auto aaaa = ask(Query(HealthCheckName, wire::TypeAAAA));
  EXPECT_EQ(aaaa->rcode(), wire::RcodeNoError);
  EXPECT_TRUE(aaaa->an.empty());
  ASSERT_EQ(aaaa->ns.size(), 1u);
  EXPECT_EQ(aaaa->ns[0].type, wire::TypeSOA);
  EXPECT_EQ(decisions, 0);
  EXPECT_TRUE(blocks.empty());
}

// The shape of a block depends on category and type. An adult name gets the unspecified address
// for A and AAAA and NXDOMAIN for the other types tried; bypass and vpn names get NXDOMAIN even
// for address queries.
TEST_F(ServerTest, BlockedAnswersAndTheirRecords) {
  make({goodAnswer});
  decideBy({{"adult.example", blockedAs("adult", "Adult content.")},
            {"relay.example", blockedAs("bypass")},
            {"tunnel.example", blockedAs("vpn")}});
  struct Case {
    std::string name;
    std::uint16_t type;
    std::uint8_t rcode;
    std::string addr;  // empty: no answer, an SOA instead
  };
  std::vector<Case> cases = {
      {"Adult.Example", wire::TypeA, wire::RcodeNoError, "0.0.0.0"},
      {"adult.example", wire::TypeAAAA, wire::RcodeNoError, "::"},
      {"adult.example", wire::TypeMX, wire::RcodeNXDomain, ""},
      {"adult.example", wire::TypeTXT, wire::RcodeNXDomain, ""},
      {"relay.example", wire::TypeA, wire::RcodeNXDomain, ""},
      {"tunnel.example", wire::TypeAAAA, wire::RcodeNXDomain, ""},
  };
  for (const auto& c : cases) {
    auto d = ask(Query(c.name, c.type, 0x7777));
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->rcode(), c.rcode) << c.name << " " << c.type;
    EXPECT_EQ(d->h.id, 0x7777);
    if (c.addr.empty()) {
      EXPECT_TRUE(d->an.empty());
      ASSERT_EQ(d->ns.size(), 1u);
      EXPECT_EQ(d->ns[0].type, wire::TypeSOA);
    } else {
      ASSERT_EQ(d->an.size(), 1u);
      EXPECT_EQ(d->addr(0), c.addr);
      EXPECT_EQ(d->an[0].ttl, 60u);
      EXPECT_TRUE(d->ns.empty());
    }
  }
  EXPECT_EQ(ups[0]->calls, 0);
  // Blocks are not merged by host: adult.example is asked four times under different types and
  // yields four of the six records.
  ASSERT_EQ(blocks.size(), cases.size());
  // The first query was spelled Adult.Example, so the record holds the lowercased name.
  EXPECT_EQ(blocks[0].host, "adult.example");
  EXPECT_EQ(blocks[0].category, "adult");
  EXPECT_EQ(blocks[0].reason, "Adult content.");
  EXPECT_EQ(blocks[0].action, "");
  EXPECT_EQ(blocks[0].profile, "kid");
  EXPECT_EQ(blocks[0].client, "");
  // The time comes from the injected clock, which this test never advances, so exact equality
  // holds.
  EXPECT_EQ(blocks[0].at, clock.Now());
}

TEST_F(ServerTest, BuiltInClassificationWithoutADecisionCallback) {
  make({goodAnswer});
  // Default settings: every switch on.
  EXPECT_EQ(ask(Query("dns.google", wire::TypeA))->rcode(), wire::RcodeNXDomain);
  EXPECT_EQ(ask(Query("www.nordvpn.com", wire::TypeA))->rcode(), wire::RcodeNXDomain);
  auto adult = ask(Query("pornvideos.example", wire::TypeA));
  ASSERT_EQ(adult->an.size(), 1u);
  EXPECT_EQ(adult->addr(0), "0.0.0.0");
  auto ok = ask(Query("example.org", wire::TypeA));
  EXPECT_EQ(ok->addr(0), "192.0.2.1");
  // Three of the four lookups were blocked; the allowed one leaves no record.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].category, "bypass");
  EXPECT_EQ(blocks[1].category, "vpn");
  EXPECT_EQ(blocks[2].category, "adult");
  EXPECT_EQ(blocks[2].profile, "everyone");
}

// A verdict that is both allowed and flagged takes the normal path to the upstream and calls
// on_allow, and additionally leaves one Block whose action is "flagged". For a real block the
// action is empty.
TEST_F(ServerTest, FlaggedLookupIsRecordedOnceAndAnswered) {
  make({goodAnswer});
  decideBy({{"new.example", rules::Verdict{true, true, "newdomain", "New."}}});
  std::vector<std::string> allowed;
  on_allow = [&](std::string_view h) { allowed.emplace_back(h); };
  auto d = ask(Query("new.example", wire::TypeA), 512, "192.168.1.5");
  EXPECT_EQ(d->addr(0), "192.0.2.1");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].action, "flagged");
  EXPECT_EQ(blocks[0].category, "newdomain");
  EXPECT_EQ(blocks[0].client, "192.168.1.5");
  EXPECT_EQ(allowed, std::vector<std::string>{"new.example"});
}

// The cache ignores letter case and message ID, so the second query hits. Each client still gets
// back its own ID and its own spelling of the question, which have to be restored on the way out
// of the cache.
TEST_F(ServerTest, CacheAnswersTwoClientsFromOneUpstreamQuery) {
  make({goodAnswer});
  auto a = ask(Query("WWW.Example.com", wire::TypeA, 0x1111));
  auto b = ask(Query("www.EXAMPLE.com", wire::TypeA, 0x2222));
  EXPECT_EQ(ups[0]->calls, 1);
  EXPECT_EQ(IDOf(ups[0]->queries[0]), 0) << "upstream queries carry ID 0";
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->h.id, 0x1111);
  EXPECT_EQ(b->h.id, 0x2222);
  EXPECT_EQ(a->q->name.wire[1], 'W');
  EXPECT_EQ(b->q->name.wire[5], 'E');
  EXPECT_EQ(b->addr(0), "192.0.2.1");

  // With and without EDNS are different entries.
  ask(Query("www.example.com", wire::TypeA, 3, 1232));
  EXPECT_EQ(ups[0]->calls, 2);
  // Only the presence of EDNS separates entries, not the advertised size: 4096 is served from the
  // entry made with 1232.
  ask(Query("www.example.com", wire::TypeA, 4, 4096));
  EXPECT_EQ(ups[0]->calls, 2);

  srv->ClearCache();
  ask(Query("www.example.com", wire::TypeA));
  EXPECT_EQ(ups[0]->calls, 3);
}

// A failing upstream gets two attempts with one reset before the next one is tried. The later
// success leaves the failure count at 0, so a lookup rescued by the second upstream is not a
// failure.
TEST_F(ServerTest, SecondUpstreamAfterTwoAttemptsOnTheFirst) {
  make({failing, goodAnswer});
  auto d = ask(Query("a.example", wire::TypeA));
  EXPECT_EQ(d->addr(0), "192.0.2.1");
  EXPECT_EQ(ups[0]->calls, 2);
  EXPECT_EQ(ups[0]->resets, 1);
  EXPECT_EQ(ups[1]->calls, 1);
  EXPECT_EQ(ups[1]->resets, 0);
  auto h = srv->UpstreamHealth();
  EXPECT_EQ(h.fails, 0);
  EXPECT_EQ(h.last_ok, clock.Now());
  EXPECT_FALSE(srv->Degraded());
}

TEST_F(ServerTest, AllUpstreamsDownFallsBackToTheNetworkPerQuery) {
  make({failing, failing});
  PlainServer net([](const Bytes& q, bool) { return Answer(q, {A("198.51.100.7")}); });
  withNetwork({net.Addr()});
  // Before any success last_ok is the zero time.
  EXPECT_EQ(srv->UpstreamHealth().last_ok, WallTime{});
  for (int i = 1; i <= 3; ++i) {
    auto d = ask(Query("Site.Example", wire::TypeA, static_cast<std::uint16_t>(0x100 + i)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->addr(0), "198.51.100.7");
    EXPECT_EQ(d->h.id, 0x100 + i);
    EXPECT_EQ(d->q->name.wire[1], 'S');
    // The count rises by one per failed lookup, not per attempt: four upstream attempts are made
    // for each query here.
    EXPECT_EQ(srv->UpstreamHealth().fails, i);
  }
  EXPECT_TRUE(srv->Degraded());
  // Three queries times two attempts make six. A cached network answer would have stopped the
  // count at two.
  EXPECT_EQ(ups[0]->calls, 6) << "nothing was cached";
  EXPECT_EQ(net.udp_queries, 3);
  auto ids = net.Ids();
  ASSERT_EQ(ids.size(), 3u);
  // Two random IDs may coincide by chance, so the test fails only if all three are equal.
  EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2]) << "a fresh ID per exchange";
}

// Logged at 0 s for a.example, then silent for b at 0 s and c at 29 s. At 30 s d.example logs
// again and the first SafeSearch failure is silent; the second, at 60 s, logs the third line.
TEST_F(ServerTest, BothFailingGiveServfailAndOneLogLinePer30Seconds) {
  make({failing});
  std::vector<std::string> lines;
  std::mutex lm;
  // The sink refers to locals of this test, so it must be removed again before they go out of
  // scope.
  log::SetSink([&](std::string_view l) {
    std::lock_guard g(lm);
    lines.emplace_back(l);
  });
  log::SetStderr(false);
  auto d = ask(Query("a.example", wire::TypeA, 5));
  EXPECT_EQ(d->rcode(), wire::RcodeServFail);
  EXPECT_EQ(d->qname, "a.example");
  ask(Query("b.example", wire::TypeA));
  clock.Advance(29s);
  ask(Query("c.example", wire::TypeA));
  clock.Advance(1s);
  ask(Query("d.example", wire::TypeA));
  // SafeSearch names fail the same way, under the same limit.
  EXPECT_EQ(ask(Query("www.google.com", wire::TypeA))->rcode(), wire::RcodeServFail);
  clock.Advance(30s);
  EXPECT_EQ(ask(Query("www.google.com", wire::TypeA))->rcode(), wire::RcodeServFail);
  log::SetSink({});
  log::SetStderr(true);
  ASSERT_EQ(lines.size(), 3u);
  // One log entry, one line: the two attempts' errors are joined by "; ".
  EXPECT_NE(lines[0].find("lookups failing: upstream down; upstream down\n"), std::string::npos) << lines[0];
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1) << lines[0];
  EXPECT_NE(lines[2].find("lookups failing: upstream down"), std::string::npos) << lines[2];
  EXPECT_TRUE(blocks.empty()) << "failures are not blocks";
}

// A transport that succeeds but delivers something other than a response to the question counts as
// a failed attempt, with the same retry, reset and failover as an error.
TEST_F(ServerTest, UpstreamGarbageIsAFailedExchange) {
  struct Case {
    const char* what;
    FakeUpstream::Script garbage;
  } cases[] = {
      {"a web page", [](const Bytes&) -> Result<Bytes> {
         // Text such as a sign-in page returned in place of a DNS message.
         std::string page = "<!doctype html><html><body>Sign in to continue</body></html>";
         return Bytes(page.begin(), page.end());
       }},
      {"the query echoed", [](const Bytes& q) -> Result<Bytes> { return q; }},
      {"an answer for another name of the same length",
       [](const Bytes& q) -> Result<Bytes> {
         Bytes other = q;
         // Bytes 0 to 11 are the header and byte 12 is the label length, so this turns bank into
         // xank. Length and ID still match, and only comparing the name reveals the mismatch.
         other[13] = 'x';  // first letter of the first label
         return Answer(other, {A("6.6.6.6")});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // make() appends and its factory counts from zero, so the upstreams of the previous round have
    // to go first.
    ups.clear();
    make({c.garbage, goodAnswer});
    auto d = ask(Query("bank.example", wire::TypeA));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->addr(0), "192.0.2.1") << "the next upstream answered";
    EXPECT_EQ(ups[0]->calls, 2);
    EXPECT_EQ(ups[0]->resets, 1);

    // Alone, the garbage upstream fails the query, counts, and caches nothing.
    ups.clear();
    make({c.garbage});
    d = ask(Query("bank.example", wire::TypeA));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rcode(), wire::RcodeServFail);
    EXPECT_TRUE(d->an.empty());
    EXPECT_EQ(srv->UpstreamHealth().fails, 1);
    ask(Query("bank.example", wire::TypeA));
    // Two queries times two attempts. Had the first failure been cached, the count would have
    // stayed at 2.
    EXPECT_EQ(ups[0]->calls, 4) << "nothing was cached";
  }
}

TEST_F(ServerTest, CachedAnswersCarryNoClientsCookie) {
  // The upstream echoes whatever OPT record the query had, as a server
  // with cookies would (adding its own half).
  make({[](const Bytes& q) -> Result<Bytes> {
    Bytes a = Answer(q, {A("192.0.2.1", 300)});
    // An OPT record without options takes 11 bytes: 1 for the root name, 2 type, 2 class, 4 TTL
    // and 2 length. The search starts at the last place one could fit and walks back to the root
    // name followed by the OPT type, stopping at the header.
    std::size_t opt = q.size() - 11;
    while (opt > 12 && !(q[opt] == 0 && q[opt + 1] == 0 && q[opt + 2] == wire::TypeOPT)) --opt;
    a.insert(a.end(), q.begin() + static_cast<std::ptrdiff_t>(opt), q.end());
    a[11] = 1;  // arcount
    return a;
  }});
  // Expects a query that ends in an empty OPT record, so it must have been built with an EDNS
  // size. The option is code 10, length 8 and eight fill bytes; the record's length, whose low
  // byte was the query's last, then becomes 12.
  auto withCookie = [](Bytes q, std::uint8_t fill) {
    const Bytes cookie = {0, 10, 0, 8, fill, fill, fill, fill, fill, fill, fill, fill};
    q.insert(q.end(), cookie.begin(), cookie.end());
    q[q.size() - cookie.size() - 1] = static_cast<std::uint8_t>(cookie.size());
    return q;
  };
  // Looks for the eight fill bytes in a row, so a stray 0xAA elsewhere does not count as the
  // cookie.
  auto carries = [](const Bytes& m, std::uint8_t fill) {
    const Bytes needle(8, fill);
    return std::search(m.begin(), m.end(), needle.begin(), needle.end()) != m.end();
  };
  ask(withCookie(Query("c.example", wire::TypeA, 1, 1232), 0xAA));
  ASSERT_TRUE(last);
  // Since this upstream echoes the OPT record, a cookie that got through would end up in the
  // cached answer and reach the next client.
  EXPECT_FALSE(carries(ups[0]->queries.at(0), 0xAA)) << "the client's cookie stays here";
  auto second = ask(withCookie(Query("c.example", wire::TypeA, 2, 1232), 0xBB));
  ASSERT_TRUE(second);
  EXPECT_EQ(ups[0]->calls, 1);
  EXPECT_EQ(second->addr(0), "192.0.2.1");
  EXPECT_FALSE(carries(*last, 0xAA)) << "the first client's cookie went to the second";
}

// The exchange has to skip the wrong datagrams and keep waiting. Taking the first would give a
// false address, and giving up on it would turn the lookup into SERVFAIL.
TEST_F(ServerTest, NetworkAnswersAreCheckedAgainstTheQuestion) {
  make({failing});
  // Before each real answer: one for another name with the query's ID, one
  // for the right name with another ID, and a runt.
  PlainServer net([](const Bytes& q, bool) { return Answer(q, {A("198.51.100.7")}); },
                  [](const Bytes& q) {
                    Bytes otherID = Answer(q, {A("203.0.113.67")});
                    // Flipping the whole high byte of the ID guarantees that it differs from the
                    // query's.
                    otherID[0] ^= 0xFF;
                    return std::vector<Bytes>{Answer(Query("evil.example", wire::TypeA, IDOf(q)), {A("203.0.113.66")}),
                                              otherID, Bytes{1, 2, 3}};
                  });
  withNetwork({net.Addr()});
  auto d = ask(Query("site.example", wire::TypeA));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr(0), "198.51.100.7");
}

TEST_F(ServerTest, TruncatedNetworkAnswerIsFetchedOverTCP) {
  make({failing});
  // The script gives a different address per transport, so the result shows which reply was used.
  PlainServer net([](const Bytes& q, bool tcp) { return Answer(q, {A(tcp ? "198.51.100.2" : "198.51.100.1")}); });
  net.udp_tc = true;
  withNetwork({net.Addr()});
  auto d = ask(Query("site.example", wire::TypeA));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr(0), "198.51.100.2");
  EXPECT_EQ(net.tcp_queries, 1);
}

// A name under a search domain, or with a single label, is asked of the network's servers before
// the upstreams, which could not know it. The zero upstream calls show that it does not leave the
// network.
TEST_F(ServerTest, PrivateNamesGoToTheNetworkFirst) {
  make({goodAnswer});
  PlainServer net([](const Bytes& q, bool) { return Answer(q, {A("192.168.1.20")}); });
  withNetwork({net.Addr()}, {"home.example"});
  auto d = ask(Query("NAS.home.example", wire::TypeA, 0x4321));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr(0), "192.168.1.20");
  EXPECT_EQ(d->h.id, 0x4321);
  EXPECT_EQ(d->q->name.wire[1], 'N');
  EXPECT_EQ(ups[0]->calls, 0);
  EXPECT_EQ(ask(Query("printer", wire::TypeA))->addr(0), "192.168.1.20") << "single labels are local";

  // A network server that refuses: the name is forwarded like any other.
  std::string closed;
  {
    // This server exists only to obtain an address. It is destroyed at the end of the block, so
    // later queries to that port find nobody listening.
    PlainServer gone([](const Bytes&, bool) { return std::nullopt; });
    closed = gone.Addr();
  }
  withNetwork({closed}, {"home.example"});
  auto f = ask(Query("nas.home.example", wire::TypeA));
  EXPECT_EQ(f->addr(0), "192.0.2.1");
  EXPECT_EQ(ups[0]->calls, 1);
}

// An unspecified address from an upstream means that the upstream blocked the name. The answer is
// passed on as it is, and a record is added for a fresh exchange but not for a cache hit.
TEST_F(ServerTest, UpstreamBlockAnswersAreRecordedAsFiltered) {
  make({[](const Bytes& q) -> Result<Bytes> {
    auto d = Decode(q);
    if (d->q->type == wire::TypeAAAA) return Answer(q, {AAAA("::")});
    if (d->qname == "mapped.example") return Answer(q, {A("192.0.2.9")});
    return Answer(q, {A("0.0.0.0")});
  }});
  auto a = ask(Query("bad.example", wire::TypeA), 512, "10.0.0.8");
  EXPECT_EQ(a->addr(0), "0.0.0.0") << "the upstream's own answer goes to the client";
  ask(Query("bad.example", wire::TypeAAAA));
  ask(Query("bad.example", wire::TypeAAAA));  // from the cache: recorded once
  ask(Query("mapped.example", wire::TypeA));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].category, "filtered");
  EXPECT_EQ(blocks[0].reason, "Blocked by Lumivale threat filtering.");
  EXPECT_EQ(blocks[0].client, "10.0.0.8");
  // No profile is credited, since the upstream blocked the name and not a profile's rules.
  EXPECT_EQ(blocks[0].profile, "");
  EXPECT_EQ(ups[0]->calls, 3);
}

TEST_F(ServerTest, FilteredUpstreamRecognisesTheBlockAddresses) {
  Bytes q = Query("x.example", wire::TypeAAAA);
  Bytes qa = Query("x.example", wire::TypeA);
  EXPECT_TRUE(filteredUpstream(Answer(q, {AAAA("2001:db8::1"), AAAA("::ffff:0.0.0.0")}), wire::TypeAAAA));
  EXPECT_FALSE(filteredUpstream(Answer(q, {AAAA("::1")}), wire::TypeAAAA));
  EXPECT_FALSE(filteredUpstream(Answer(q, {AAAA("::ffff:1.2.3.4")}), wire::TypeAAAA));
  EXPECT_TRUE(filteredUpstream(Answer(qa, {CNAME("y.example"), A("0.0.0.0")}), wire::TypeA));
  EXPECT_FALSE(filteredUpstream(Answer(qa, {A("0.0.0.0")}), wire::TypeMX)) << "only A and AAAA";
  Bytes cut = Answer(qa, {A("0.0.0.0"), A("1.2.3.4")});
  // The first record, a block address, is still whole; only the second is damaged. The result must
  // be false because the message as a whole cannot be read.
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(filteredUpstream(cut, wire::TypeA)) << "an unreadable answer is not a block";
}

// The upstream is asked for the SafeSearch host, and its addresses are returned under the name the
// client asked. To the client it looks like a direct answer.
TEST_F(ServerTest, SafeSearchAnswersWithTheTargetsAddressesUnderTheAskedName) {
  make({[](const Bytes& q) -> Result<Bytes> {
    return Answer(q, {CNAME("other.example", 3600), A("216.239.38.120", 3600), A("216.239.38.121", 100)});
  }});
  std::vector<std::pair<std::string, std::vector<IPAddr>>> seen;
  on_answer = [&](std::string_view h, std::span<const IPAddr> a) {
    seen.emplace_back(std::string(h), std::vector<IPAddr>(a.begin(), a.end()));
  };
  auto d = ask(Query("WWW.Google.com", wire::TypeA, 0x5151));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.id, 0x5151);
  ASSERT_EQ(d->an.size(), 2u) << "the CNAME is dropped";
  EXPECT_EQ(d->addr(0), "216.239.38.120");
  // TTLs are capped at 300 seconds: 3600 becomes 300, while 100 is already lower and stays.
  EXPECT_EQ(d->an[0].ttl, 300u);
  EXPECT_EQ(d->an[1].ttl, 100u);
  EXPECT_EQ(d->q->name.wire[1], 'W');
  // The records' owner is the asked name (a pointer to the question).
  EXPECT_EQ((*last)[12 + 16 + 4], 0xC0);
  ASSERT_EQ(ups[0]->queries.size(), 1u);
  auto up = Decode(ups[0]->queries[0]);
  EXPECT_EQ(up->qname, "forcesafesearch.google.com");
  ASSERT_EQ(seen.size(), 1u);
  // The callback gets the asked name in lowercase, not the target the addresses were looked up
  // under.
  EXPECT_EQ(seen[0].first, "www.google.com");
  ASSERT_EQ(seen[0].second.size(), 2u);
  EXPECT_EQ(seen[0].second[0].String(), "216.239.38.120");

  // Other types get an empty NOERROR reply with an SOA. Forwarding them would return records of
  // the unrestricted name.
  auto mx = ask(Query("www.google.com", wire::TypeMX));
  EXPECT_EQ(mx->rcode(), wire::RcodeNoError);
  EXPECT_TRUE(mx->an.empty());
  EXPECT_EQ(mx->ns.size(), 1u);
  EXPECT_EQ(ups[0]->calls, 1) << "no upstream traffic for other types";
}

// A network server would answer for the unrestricted name, so a failed lookup of the target ends
// in SERVFAIL even though a working fallback is configured.
TEST_F(ServerTest, SafeSearchNeverFallsBackToTheNetwork) {
  make({failing});
  PlainServer net([](const Bytes& q, bool) { return Answer(q, {A("198.51.100.7")}); });
  withNetwork({net.Addr()});
  EXPECT_EQ(ask(Query("www.bing.com", wire::TypeA))->rcode(), wire::RcodeServFail);
  EXPECT_EQ(net.udp_queries, 0);
}

TEST_F(ServerTest, CaptiveRoutingAndLeavingIt) {
  make({goodAnswer});
  PlainServer portal([](const Bytes& q, bool) { return Answer(q, {A("10.1.1.1")}); });
  ask(Query("cached.example", wire::TypeA));
  EXPECT_EQ(ups[0]->calls, 1);

  // Clearing captive mode when it is not set must have no side effect, or repeated calls would
  // keep emptying the cache.
  srv->SetCaptive({});  // not captive: the cache stays
  ask(Query("cached.example", wire::TypeA));
  EXPECT_EQ(ups[0]->calls, 1);

  // From here cache misses go to the portal's server instead of the upstreams. Hits are still
  // served from the cache.
  srv->SetCaptive({portal.Addr()});
  EXPECT_TRUE(srv->Captive());
  EXPECT_EQ(ask(Query("cached.example", wire::TypeA))->addr(0), "192.0.2.1") << "cache first";
  EXPECT_EQ(ask(Query("login.portal.example", wire::TypeA))->addr(0), "10.1.1.1");
  EXPECT_EQ(ask(Query("login.portal.example", wire::TypeA))->addr(0), "10.1.1.1");
  EXPECT_EQ(portal.udp_queries, 2) << "captive answers are not cached";
  EXPECT_EQ(ups[0]->calls, 1);

  // The change from captive to normal is what empties the cache, so the same name now needs a
  // second upstream call.
  srv->SetCaptive({});
  EXPECT_FALSE(srv->Captive());
  ask(Query("cached.example", wire::TypeA));
  EXPECT_EQ(ups[0]->calls, 2) << "leaving captive mode emptied the cache";
}

// 600 bytes of text cannot fit in 512, so that reply keeps only header and question with TC set,
// which tells the client to retry over TCP. The larger limits let the same answer through whole.
TEST_F(ServerTest, TruncationFollowsTheLimit) {
  make({[](const Bytes& q) -> Result<Bytes> { return Answer(q, {test::TXT(600)}); }});
  auto udp = ask(Query("big.example", wire::TypeTXT));
  ASSERT_TRUE(udp);
  EXPECT_TRUE(udp->h.TC());
  EXPECT_TRUE(udp->an.empty());
  EXPECT_EQ(udp->h.ancount, 0);
  auto tcp = ask(Query("big.example", wire::TypeTXT), 65535);
  EXPECT_FALSE(tcp->h.TC());
  EXPECT_EQ(tcp->an.size(), 1u);
  auto edns = ask(Query("big.example", wire::TypeTXT, 1, 1232), 1232);
  EXPECT_FALSE(edns->h.TC());
}

// Addresses are reported in record order with CNAMEs skipped and mapped addresses left in IPv6
// form. An answer without addresses is not reported, so three queries give two reports.
TEST_F(ServerTest, AnswersAreReportedInOrder) {
  make({[](const Bytes& q) -> Result<Bytes> {
    auto d = Decode(q);
    if (d->qname == "none.example") return Answer(q, {CNAME("x.example")});
    return Answer(q, {A("192.0.2.1"), CNAME("x.example"), AAAA("::ffff:1.2.3.4"), A("192.0.2.2")});
  }});
  std::vector<std::string> seen;
  on_answer = [&](std::string_view h, std::span<const IPAddr> addrs) {
    std::string s(h);
    for (const auto& a : addrs) s += " " + a.String();
    seen.push_back(s);
  };
  ask(Query("Multi.Example", wire::TypeA));
  ask(Query("multi.example", wire::TypeA));  // cache hit: reported again
  ask(Query("none.example", wire::TypeA));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "multi.example 192.0.2.1 ::ffff:1.2.3.4 192.0.2.2");
  EXPECT_EQ(seen[1], seen[0]);
}

// The callback may return nothing after calling Defer() and deliver the decision later from
// another thread. Handle() does not return to ask() until it has the answer.
TEST_F(ServerTest, DeferredDecisionsAnswerWhenTheyArrive) {
  make({goodAnswer});
  std::vector<std::thread> workers;
  decide = [&](std::string_view host, DecideLater& later) -> std::optional<Decision> {
    if (host == "quick.example") return Decision{blockedAs("adult"), nullptr};
    auto done = later.Defer();
    // Worked out before the thread starts, because host is a view that need not outlive the
    // callback.
    bool block = host == "slow-bad.example";
    workers.emplace_back([done, block] {
      std::this_thread::sleep_for(20ms);
      done(Decision{block ? blockedAs("custom") : rules::AllowVerdict, nullptr});
    });
    return std::nullopt;
  };
  EXPECT_EQ(ask(Query("quick.example", wire::TypeA))->addr(0), "0.0.0.0");
  EXPECT_EQ(ask(Query("slow-bad.example", wire::TypeA))->addr(0), "0.0.0.0");
  EXPECT_EQ(ask(Query("slow-ok.example", wire::TypeA))->addr(0), "192.0.2.1");
  // Joining is required even though the answers are in: destroying a joinable std::thread
  // terminates the process.
  for (auto& t : workers) t.join();
  EXPECT_EQ(blocks.size(), 2u);
}

// The probe goes through the upstreams alone and never to the network servers, since a network
// answer would say nothing about upstream health. A failure raises the count like a failed lookup.
TEST_F(ServerTest, ProbeUpstreamAsksForTheProbeNameOverDoHOnly) {
  make({failing});
  PlainServer net([](const Bytes& q, bool) { return Answer(q, {A("198.51.100.7")}); });
  withNetwork({net.Addr()});
  EXPECT_FALSE(srv->ProbeUpstream());
  EXPECT_EQ(srv->UpstreamHealth().fails, 1);
  EXPECT_FALSE(srv->Degraded()) << "the probe leaves the degraded flag alone";
  EXPECT_EQ(net.udp_queries, 0);
  auto q = Decode(ups[0]->queries.at(0));
  EXPECT_EQ(q->h.id, 0);
  // Decoded names have no trailing dot, while ProbeName() returns one that does.
  EXPECT_EQ(q->qname + ".", ProbeName());
  EXPECT_EQ(q->q->type, wire::TypeA);
}

TEST_F(ServerTest, ProbeSuccessResetsFailures) {
  make({goodAnswer});
  EXPECT_TRUE(srv->ProbeUpstream());
  EXPECT_EQ(srv->UpstreamHealth().last_ok, clock.Now());
}

// The limit is shared by all names. doh.example is reported at 0 s and its repeat dropped;
// other.example is dropped at 599 s although it is new, and passes at 600 s.
TEST_F(ServerTest, PinFailureNoticeAtMostEvery600Seconds) {
  make({goodAnswer});
  std::vector<std::string> notices;
  on_pin_failure = [&](std::string_view n) { notices.emplace_back(n); };
  notifier("doh.example");
  notifier("doh.example");
  clock.Advance(599s);
  notifier("other.example");
  clock.Advance(1s);
  notifier("other.example");
  EXPECT_EQ(notices, (std::vector<std::string>{"doh.example", "other.example"}));
}

// Upstreams are built in order and the first error is returned as it stands. The second and third
// URLs are both invalid, so the message naming b.example shows that construction stopped there.
TEST(ServerNew, TheFirstBrokenUpstreamFailsNew) {
  ServerOptions o;
  int built = 0;
  o.make_exchanger = [&](const Upstream& u, PinNotifier) -> Result<std::shared_ptr<Exchanger>> {
    if (u.url.starts_with("http:")) return Failf("invalid upstream {}", Quote(u.url));
    ++built;
    return std::shared_ptr<Exchanger>(std::make_shared<FakeUpstream>(goodAnswer));
  };
  Hooks h;
  h.decide = ClassifyWith(nullptr);
  auto s = New({{"https://a.example/dns-query", {"192.0.2.1"}},
                {"http://b.example/dns-query", {"192.0.2.2"}},
                {"http://c.example/dns-query", {"192.0.2.3"}}},
               std::move(h), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid upstream \"http://b.example/dns-query\"");
  EXPECT_EQ(built, 1);
}

TEST(PrivateClientTest, RouterModeClients) {
  struct Case {
    const char* ip;
    bool ok;
  };
  for (auto c : std::initializer_list<Case>{{"127.0.0.1", true},      {"::1", true},
                                            {"10.1.2.3", true},       {"172.16.0.1", true},
                                            {"172.32.0.1", false},    {"192.168.1.5", true},
                                            {"100.64.1.1", true},     {"100.127.255.255", true},
                                            {"100.128.0.1", false},   {"169.254.3.4", true},
                                            {"fe80::1%2", true},      {"fd00::5", true},
                                            {"8.8.8.8", false},       {"2001:4860::8888", false},
                                            {"::ffff:192.168.1.5", true}, {"::ffff:8.8.8.8", false}}) {
    auto ip = IPAddr::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(PrivateClient(*ip), c.ok) << c.ip;
  }
}

TEST(IPAddrTest, ParseAndPrint) {
  EXPECT_FALSE(IPAddr::Parse("01.2.3.4")) << "leading zeros";
  EXPECT_FALSE(IPAddr::Parse("1.2.3"));
  EXPECT_FALSE(IPAddr::Parse("fe80::1%"));
  // Two zero runs of equal length: only the first is shortened, since a second "::" would be
  // ambiguous. Hex digits come out in lowercase.
  EXPECT_EQ(IPAddr::Parse("2001:DB8:0:0:1:0:0:1")->String(), "2001:db8::1:0:0:1");
  // A single zero field is written as 0; "::" needs at least two.
  EXPECT_EQ(IPAddr::Parse("2001:db8:0:1:1:1:1:1")->String(), "2001:db8:0:1:1:1:1:1");
  EXPECT_EQ(IPAddr::Parse("::")->String(), "::");
  EXPECT_EQ(IPAddr::Parse("fe80::1%eth0")->String(), "fe80::1%eth0");
  EXPECT_EQ(IPAddr::Parse("::ffff:10.0.0.1")->Unmap().String(), "10.0.0.1");
}

TEST(WithDNSPort, AddsPort53OnlyWhenThereIsNone) {
  EXPECT_EQ(withDNSPort("192.168.1.1"), "192.168.1.1:53");
  EXPECT_EQ(withDNSPort("192.168.1.1:5353"), "192.168.1.1:5353");
  // A bare IPv6 address is full of colons, so a colon alone does not mean that a port is present.
  // Brackets are added to keep the address apart from the port.
  EXPECT_EQ(withDNSPort("fe80::1"), "[fe80::1]:53");
  EXPECT_EQ(withDNSPort("fe80::1%eth0"), "[fe80::1%eth0]:53");
  EXPECT_EQ(withDNSPort("[2001:db8::1]:5353"), "[2001:db8::1]:5353");
  EXPECT_EQ(withDNSPort("::1"), "[::1]:53");
}

}  // namespace
}  // namespace vigrel::dns
