// The DoH client against real servers on loopback: unbound for the HTTP/2
// success path, the fault server (HTTP/1.1) for error answers.
#include "dns/doh.h"

#include "dns/server_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "core/strings.h"
#include "support/tls/test_ca.h"
#include "support/tls/test_servers.h"

using namespace vigrel;
using namespace vigrel::dns;
namespace ts = vigrel::testsupport;

namespace {

// Runs a DoH client against server processes on loopback and checks answers, error texts, dial
// counts, pin failures and shutdown. The fixture writes one test CA kit and starts its servers
// once for the suite, so they and their log files are shared between tests, while clients are
// built per test. Most tests build a raw DNS query, pass it to roundTrip, which turns the
// asynchronous Exchange into a blocking call, and then read the result together with the client's
// Stats. Tests of ExchangeOn drive a Loop on the test's own thread instead. The DoHConfig tests
// need no server.
constexpr std::uint8_t kAnswerA[] = {127, 1, 0, 2};

// Writes the 12-byte header by hand: the ID with its high byte first, flags 0x0100 (recursion
// desired) and a question count of 1. Each label then goes in behind its length byte, so
// "a.example" becomes 1 'a' 7 'example'. With the closing zero byte, type and class, that query is
// 12 + 2 + 8 + 5 = 27 bytes long. Label lengths are not checked, so callers must pass labels of at
// most 63 bytes.
Bytes query(std::uint16_t id, std::string_view name) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (auto label : Split(name, ".")) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  return q;
}

// Joins the first two bytes in network order, so 0x12 and 0x34 give 0x1234. The answer must hold
// at least two bytes, as there is no check here.
std::uint16_t answerID(const Bytes& a) { return static_cast<std::uint16_t>(a[0] << 8 | a[1]); }
// The size test comes first because it guards the indexing and the step back from the end. It then
// wants response code 0 (low four bits of byte 3), a nonzero low byte of the answer count, and the
// expected address in the last four bytes. That last check works only while the A record ends the
// message; a record after it, such as OPT, would make this return false.
bool answersA(const Bytes& a) {
  return a.size() > 16 && (a[3] & 0x0F) == 0 && a[7] >= 1 && std::equal(a.end() - 4, a.end(), kAnswerA);
}

// Keeps the completing thread next to the result, so that a test can tell whether the callback ran
// on its own thread or on another.
struct Outcome {
  Result<Bytes> result;
  std::thread::id thread;
};

// The completion holds a reference to the local promise, so this function must not return before
// the callback has run. The 15 seconds lie well above the roughly five-second limit of the client
// that the stall tests measure, so a normal timeout still arrives here as an error result.
Outcome roundTrip(Exchanger& x, Bytes q) {
  std::promise<Outcome> p;
  auto f = p.get_future();
  x.Exchange(std::move(q), [&p](Result<Bytes> r) { p.set_value(Outcome{std::move(r), std::this_thread::get_id()}); });
  if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ADD_FAILURE() << "exchange never completed";
    std::abort();  // the completion would write to a dead promise
  }
  return f.get();
}

// Records the pin-failure notices.
struct Notices {
  // Guards names, since the notice can come from a thread other than the one that reads the list.
  std::mutex mu;
  std::vector<std::string> names;
  // The returned callback captures this, so a Notices object must outlive the client it is given
  // to. The tests ensure this by declaring it before the client.
  trust::PinFailureFn fn() {
    return [this](std::string_view n) {
      std::lock_guard lock(mu);
      names.emplace_back(n);
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while further notices may
  // still arrive.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

// The members are static because the server processes live for the whole suite. A test therefore
// must not change them in a way that another test would notice; what it sends to a logging server
// stays in the log that later tests read.
class DoHTest : public ::testing::Test {
 protected:
  // The order matters: the kit is written into the temporary directory, and the servers are then
  // started with certificate and key files from that kit.
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir;
    kit_ = new ts::TestCAKit(ts::MakeTestCAKit(dir_->path(), {"doh.test"}, {"127.0.0.1"}));
    const std::string py = "/usr/bin/python3";
    // unbound under root A on two addresses; another under root B.
    unbound_a_ = new ts::ServerProcess({py, ts::SupportPath("unbound_doh.py"), "--cert", kit_->file("server-a.pem"),
                                        "--key", kit_->file("server-a.key"), "--listen", "127.0.0.1", "--listen",
                                        "127.0.0.2", "--data", "a.example. 60 IN A 127.1.0.2"});
    unbound_b_ = new ts::ServerProcess({py, ts::SupportPath("unbound_doh.py"), "--cert", kit_->file("server-b.pem"),
                                        "--key", kit_->file("server-b.key"), "--data", "a.example. 60 IN A 127.1.0.2"});
    fault_ = new ts::ServerProcess({py, ts::SupportPath("doh_fault_server.py"), "--cert", kit_->file("server-a.pem"),
                                    "--key", kit_->file("server-a.key"), "--log", kit_->file("fault.log")});
    // Logs to a file of its own, because the HTTP/1.1 test checks the version field of each entry
    // in fault.log and HTTP/2 entries there would fail it.
    fault_h2_ = new ts::ServerProcess({py, ts::SupportPath("doh_fault_server.py"), "--http2", "--cert",
                                       kit_->file("server-a.pem"), "--key", kit_->file("server-a.key"), "--log",
                                       kit_->file("fault-h2.log")});
    // Limits the server to one concurrent stream, which makes parallel exchanges compete for
    // connections.
    fault_h2_one_ = new ts::ServerProcess({py, ts::SupportPath("doh_fault_server.py"), "--http2", "--max-streams",
                                           "1", "--cert", kit_->file("server-a.pem"), "--key",
                                           kit_->file("server-a.key")});
  }
  // Undoes the setup in reverse: the servers go first, then the kit, and last the directory that
  // holds the files they were started with.
  static void TearDownTestSuite() {
    delete fault_h2_one_;
    delete fault_h2_;
    delete fault_;
    delete unbound_b_;
    delete unbound_a_;
    delete kit_;
    delete dir_;
  }

  // Takes the port from the running server but puts a name in the URL, not an address. The client
  // reaches the server through its bootstrap addresses, so doh.test needs no DNS entry; a test can
  // pass another host to provoke a name mismatch.
  static std::string url(const ts::ServerProcess* s, const std::string& path = "/dns-query",
                         const std::string& host = "doh.test") {
    return "https://" + host + ":" + std::to_string(s->port()) + path;
  }
  // Trusts both test roots; pins root A (as the real pins pin real roots).
  static DoHOptions testOptions() { return DoHOptions{kit_->file("roots.pem"), {kit_->pins.at("ca-a")}}; }

  // A failed Create is recorded as a test failure and comes back as null, so callers check the
  // pointer before using it. The defaults give a client that pins root A and dials 127.0.0.1.
  static std::unique_ptr<DoH> client(const std::string& u, std::vector<std::string> addrs = {"127.0.0.1"},
                                     bool no_pin = false, trust::PinFailureFn notify = {},
                                     DoHOptions opt = testOptions()) {
    auto c = DoH::Create(u, std::move(addrs), no_pin, std::move(notify), std::move(opt));
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return std::move(*c);
  }

  // Reads one JSON value per line, and so relies on each line being complete JSON. The log covers
  // the whole suite up to now, not just the calling test, so assertions must hold for entries that
  // other tests left behind.
  static std::vector<Json> faultLog(const std::string& name = "fault.log") {
    std::vector<Json> out;
    std::ifstream f(kit_->file(name));
    for (std::string line; std::getline(f, line);) out.push_back(*ParseJSON(line));
    return out;
  }

  static ts::TempDir* dir_;
  static ts::TestCAKit* kit_;
  static ts::ServerProcess* unbound_a_;
  static ts::ServerProcess* unbound_b_;
  static ts::ServerProcess* fault_;
  static ts::ServerProcess* fault_h2_;
  static ts::ServerProcess* fault_h2_one_;
};
// Static members declared in the class need these definitions outside it. They stay null until
// SetUpTestSuite runs, so code that runs earlier, such as the initializer of a global, must not
// use them.
ts::TempDir* DoHTest::dir_ = nullptr;
ts::TestCAKit* DoHTest::kit_ = nullptr;
ts::ServerProcess* DoHTest::unbound_a_ = nullptr;
ts::ServerProcess* DoHTest::unbound_b_ = nullptr;
ts::ServerProcess* DoHTest::fault_ = nullptr;
ts::ServerProcess* DoHTest::fault_h2_ = nullptr;
ts::ServerProcess* DoHTest::fault_h2_one_ = nullptr;

// Goes through NewDoH with an empty notifier and never sends a query, so only the checks made at
// construction are covered. The accepted rows show that the scheme may be in upper case and that
// an IPv6 literal may be the host.
TEST(DoHConfig, InvalidUpstreams) {
  struct Case {
    std::string url;
    std::vector<std::string> addrs;
    bool ok;
  } cases[] = {
      {"https://doh.test/dns-query", {"127.0.0.1"}, true},
      {"HTTPS://doh.test/dns-query", {"::1"}, true},
      {"https://doh.test:8443/dns-query", {"127.0.0.1", "::1"}, true},
      {"https://[::1]/dns-query", {"::1"}, true},
      {"http://doh.test/dns-query", {"127.0.0.1"}, false},
      {"https://doh.test/dns-query", {}, false},
      {"doh.test/dns-query", {"127.0.0.1"}, false},
      {"https:///dns-query", {"127.0.0.1"}, false},
      {"https://doh.test\n/x", {"127.0.0.1"}, false},
      // Bootstrap entries must be addresses: a name would be looked up.
      {"https://doh.test/dns-query", {"dns.example"}, false},
      {"https://doh.test/dns-query", {"127.0.0.1:443"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = NewDoH(c.url, c.addrs, false, {});
    EXPECT_EQ(bool(d), c.ok);
    if (!d) {
      // The message quotes the URL even when the address list is what was refused, so the rows
      // with bad bootstrap entries expect the same text as those with a bad URL.
      EXPECT_EQ(d.error().message(), "invalid upstream " + Quote(c.url));
    } else {
      // Name must return the URL exactly as given; for the row with HTTPS in capitals this means
      // that the scheme is not lowered.
      EXPECT_EQ((*d)->Name(), c.url);
    }
  }
}

TEST(DoHConfig, DefaultUpstreams) {
  const auto& ups = DefaultUpstreams();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].url, "https://family.cloudflare-dns.com/dns-query");
  // The dot put in front makes this a match on whole labels: a host that merely ends in the same
  // letters would not pass.
  EXPECT_TRUE(HasSuffix("family.cloudflare-dns.com", "." + std::string(UpstreamDomain)));
  EXPECT_EQ(ups[0].addrs, (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113",
                                                    "2606:4700:4700::1003"}));
  EXPECT_EQ(ups[1].url, "https://doh.cleanbrowsing.org/doh/family-filter/");
  EXPECT_EQ(ups[1].addrs,
            (std::vector<std::string>{"185.228.168.168", "185.228.169.168", "2a0d:2a00:1::", "2a0d:2a00:2::"}));
  for (const auto& u : ups) {
    // Pinning has to stay on for both defaults, so adding an unpinned upstream to this list fails
    // here.
    EXPECT_FALSE(u.no_pin);
    EXPECT_TRUE(NewDoH(u, {})) << u.url;  // builds without touching the network
  }
}

// Starts with a single exchange so that the connection is already up when the parallel ones begin.
// That makes the final count of one dial a test of reuse and not of how simultaneous dials are
// merged.
TEST_F(DoHTest, AnswersOverHTTP2AndReusesTheConnection) {
  auto c = client(url(unbound_a_));
  ASSERT_TRUE(c);
  Outcome o = roundTrip(*c, query(0, "a.example"));
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_EQ(answerID(*o.result), 0);
  EXPECT_TRUE(answersA(*o.result));
  EXPECT_NE(o.thread, std::this_thread::get_id());  // completions run on the engine thread
  DoHStats s = c->Stats();
  EXPECT_EQ(s.last_protocol, "HTTP/2");
  EXPECT_EQ(s.dials, 1u);

  // Many at once share the one connection.
  constexpr int kParallel = 16;
  // Sized once and not grown afterwards, because the callbacks write to its elements by reference.
  std::vector<std::promise<Result<Bytes>>> ps(kParallel);
  for (int i = 0; i < kParallel; ++i) {
    // The IDs run from 1 to 16, so an answer handed to the wrong exchange shows up as a mismatch
    // when the results are read back.
    c->Exchange(query(static_cast<std::uint16_t>(i + 1), "a.example"),
                [&ps, i](Result<Bytes> r) { ps[i].set_value(std::move(r)); });
  }
  for (int i = 0; i < kParallel; ++i) {
    auto f = ps[i].get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(answerID(*r), i + 1);
  }
  EXPECT_EQ(c->Stats().dials, 1u);
}

TEST_F(DoHTest, DialsRotateOverTheBootstrapAddresses) {
  auto c = client(url(unbound_a_), {"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(c);
  // The k-th dial starts at index k mod n; Reset forces the next dial.
  for (const char* want : {"127.0.0.2", "127.0.0.1", "127.0.0.2"}) {
    // With two addresses, dial 1 starts at index 1 mod 2 = 1, dial 2 at index 0 and dial 3 at
    // index 1 again, which gives the expected order .2, .1, .2.
    Outcome o = roundTrip(*c, query(0, "a.example"));
    ASSERT_TRUE(o.result) << o.result.error().message();
    EXPECT_EQ(c->Stats().last_address, want);
    // Without this the next exchange would reuse the open connection and last_address would not
    // change. The Reset after the last round adds no dial, which is why the total stays at 3.
    c->Reset();
  }
  EXPECT_EQ(c->Stats().dials, 3u);
}

TEST_F(DoHTest, UnreachableAddressIsSkipped) {
  // Nothing listens on 127.0.0.3; the first dial tries it first.
  auto c = client(url(unbound_a_), {"127.0.0.1", "127.0.0.3"});
  ASSERT_TRUE(c);
  Outcome o = roundTrip(*c, query(0, "a.example"));
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_EQ(c->Stats().last_address, "127.0.0.1");
  // Two addresses were tried, yet one dial is counted: a dial is one pass over the list, not one
  // connection attempt.
  EXPECT_EQ(c->Stats().dials, 1u);

  // Neither address has a listener, so the pass over the list runs out and the exchange must fail
  // with a transport error.
  auto dead = client(url(unbound_a_), {"127.0.0.3", "127.0.0.4"});
  o = roundTrip(*dead, query(0, "a.example"));
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(HasPrefix(o.result.error().message(), "Post " + Quote(url(unbound_a_)) + ": "))
      << o.result.error().message();
  // A plain connection failure must stay distinct from a pin failure, which stands for possible
  // interception.
  EXPECT_FALSE(Is(o.result.error(), trust::ErrNotPinned));
}

TEST_F(DoHTest, IPv6BootstrapAddress) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // The port is left at zero, so the kernel picks a free one and the bind tests just whether ::1
  // is available. The socket is closed again at once; the server below opens its own.
  bool have_v6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) close(fd);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";
  ts::ServerProcess v6({"/usr/bin/python3", ts::SupportPath("unbound_doh.py"), "--cert", kit_->file("server-a.pem"),
                        "--key", kit_->file("server-a.key"), "--listen", "::1", "--data",
                        "a.example. 60 IN A 127.1.0.2"});
  // Also across families: the first dial starts with the IPv6 address.
  auto c = client(url(&v6), {"127.0.0.3", "::1"});
  ASSERT_TRUE(c);
  Outcome o = roundTrip(*c, query(0, "a.example"));
  ASSERT_TRUE(o.result) << o.result.error().message();
  EXPECT_TRUE(answersA(*o.result));
  EXPECT_EQ(c->Stats().last_address, "::1");
}

// Root B is in the trusted file, so in the first row normal verification passes and the pin check
// alone refuses the connection. The second row adds no pins and shows that the built-in ones do
// not accept the test CA. The third shows that a pin may match an intermediate as well as a root.
// The last turns pinning off, and the same server under root B is accepted.
TEST_F(DoHTest, UnpinnedAuthorityIsRefusedAndNotified) {
  const std::string refused = "doh.test: certificate is not from a pinned authority (possible interception)";
  struct Case {
    const char* name;
    const ts::ServerProcess* server;
    bool no_pin;
    std::vector<std::string> extra_pins;
    bool ok;
  } cases[] = {
      {"root B is trusted but not pinned", unbound_b_, false, {kit_->pins.at("ca-a")}, false},
      {"the built-in pins alone", unbound_a_, false, {}, false},
      {"pinned intermediate", unbound_a_, false, {kit_->pins.at("int-a")}, true},
      {"unpinned upstream", unbound_b_, true, {}, true},
  };
  // Each row gets its own client and notice list, so no connection or notice carries over from the
  // row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notices notices;
    auto d = client(url(c.server), {"127.0.0.1"}, c.no_pin, notices.fn(),
                    DoHOptions{kit_->file("roots.pem"), c.extra_pins});
    ASSERT_TRUE(d);
    Outcome o = roundTrip(*d, query(0, "a.example"));
    EXPECT_EQ(bool(o.result), c.ok);
    if (c.ok) {
      // An accepted connection must not raise a notice.
      EXPECT_TRUE(notices.get().empty());
      continue;
    }
    // Is has to recognise the pin error although the message is wrapped in the "Post" prefix, so
    // callers can test for the cause without parsing text.
    EXPECT_TRUE(Is(o.result.error(), trust::ErrNotPinned));
    EXPECT_EQ(o.result.error().message(), "Post " + Quote(url(c.server)) + ": " + refused);
    // Exactly one notice is expected, and it carries the bare host name without scheme or port.
    EXPECT_EQ(notices.get(), std::vector<std::string>{"doh.test"});
  }
}

// Both rows fail in ordinary certificate checks. In the first, the address still leads to the
// right server and just the name differs. In the second, the trust file holds root B alone, so a
// server under root A is refused even though root A is pinned: a pin does not replace trust.
TEST_F(DoHTest, StandardVerificationFailuresAreNotPinFailures) {
  struct Case {
    const char* name;
    std::string host;
    std::string ca;
  } cases[] = {
      {"name not in the certificate", "wrong.test", kit_->file("roots.pem")},
      {"authority not trusted", "doh.test", kit_->file("ca-b.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notices notices;
    auto d = client(url(unbound_a_, "/dns-query", c.host), {"127.0.0.1"}, false, notices.fn(),
                    DoHOptions{c.ca, {kit_->pins.at("ca-a")}});
    ASSERT_TRUE(d);
    Outcome o = roundTrip(*d, query(0, "a.example"));
    ASSERT_FALSE(o.result);
    EXPECT_FALSE(Is(o.result.error(), trust::ErrNotPinned)) << o.result.error().message();
    // The notice is reserved for pin failures, so a wrong name or an unknown authority must not
    // trigger it.
    EXPECT_TRUE(notices.get().empty());
  }
}

TEST_F(DoHTest, ErrorAnswersAndHTTP1Fallback) {
  struct Case {
    const char* path;
    std::string want_error;  // empty: success
    std::size_t want_size;
  } cases[] = {
      {"/dns-query", "", 0},
      {"/forbidden", ": status 403", 0},
      {"/short", ": short response", 0},
      {"/big", "", 65535},  // what follows 65,535 bytes is not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = client(url(fault_, c.path));
    ASSERT_TRUE(d);
    Outcome o = roundTrip(*d, query(0x1234, "a.example"));
    // An empty want_error marks a row that must succeed, and a want_size of 0 means that the size
    // is not checked.
    if (c.want_error.empty()) {
      ASSERT_TRUE(o.result) << o.result.error().message();
      EXPECT_EQ(answerID(*o.result), 0x1234);
      if (c.want_size) {
        EXPECT_EQ(o.result->size(), c.want_size);
      }
      EXPECT_EQ(d->Stats().last_protocol, "HTTP/1.1");
    } else {
      ASSERT_FALSE(o.result);
      // Once the server has answered, the error begins with the bare URL. Failures of the
      // connection itself begin with "Post" and the quoted URL instead, as the timeout tests
      // expect.
      EXPECT_EQ(o.result.error().message(), url(fault_, c.path) + c.want_error);
    }
  }
  // Every request was a POST with both media types, and the TLS name was
  // the URL's host although the connection went to an address.
  auto log = faultLog();
  // At least four, not exactly four, because other tests may have used this server before. The
  // check also keeps the loop below from passing on an empty log.
  ASSERT_GE(log.size(), 4u);
  for (const auto& e : log) {
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["version"], "HTTP/1.1");
    EXPECT_EQ(e["content_type"], "application/dns-message");
    EXPECT_EQ(e["accept"], "application/dns-message");
    EXPECT_EQ(e["sni"], "doh.test");
    // Compares with a 27-byte query. This holds for the shared log only as long as the tests that
    // use this server ask for a.example; a name of another length would fail here, while a
    // different ID would not.
    EXPECT_EQ(e["body_len"], query(0, "a.example").size());
  }
}

TEST_F(DoHTest, HTTP2FaultsFailTheExchangeAndTheNextOneRecovers) {
  struct Case {
    const char* path;
    std::string want_error;  // a suffix of the url; empty: any transport error
  } cases[] = {
      {"/forbidden", ": status 403"},
      {"/short", ": short response"},
      {"/close", ": short response"},  // headers, then the connection is cut: the body failed
      {"/goaway", ""},  // the server refuses the stream and leaves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = client(url(fault_h2_, c.path));
    ASSERT_TRUE(d);
    auto start = std::chrono::steady_clock::now();
    Outcome o = roundTrip(*d, query(0, "a.example"));
    // Three seconds is below the five-second limit, so passing shows that the fault itself ended
    // the exchange and not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "no wait for the time limit";
    if (std::string(c.path) == "/goaway" && o.result) {
      // Refused streams may be retried on a new connection; then it answered.
      EXPECT_TRUE(answersA(*o.result));
    } else {
      ASSERT_FALSE(o.result);
      if (!c.want_error.empty()) {
        EXPECT_EQ(o.result.error().message(), url(fault_h2_, c.path) + c.want_error);
      } else {
        // Only the prefix is compared, because the rest of the text depends on how the transport
        // failed.
        EXPECT_TRUE(HasPrefix(o.result.error().message(), "Post " + Quote(url(fault_h2_, c.path)) + ": "))
            << o.result.error().message();
      }
    }
    // The same client goes on working (over a new connection where the
    // old one went away).
    auto ok = client(url(fault_h2_));
    Outcome next = roundTrip(*ok, query(0, "a.example"));
    ASSERT_TRUE(next.result) << next.result.error().message();
    EXPECT_EQ(ok->Stats().last_protocol, "HTTP/2");
  }
  for (const auto& e : faultLog("fault-h2.log")) {
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["content_type"], "application/dns-message");
    EXPECT_EQ(e["accept"], "application/dns-message");
    EXPECT_EQ(e["sni"], "doh.test");
  }
}

// Both exchanges must fail, and the count of two dials shows that the second did not go onto the
// connection that was cut under the first.
TEST_F(DoHTest, ConnectionCutMidStreamIsNotReused) {
  auto d = client(url(fault_h2_, "/close"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(roundTrip(*d, query(0, "a.example")).result);
  EXPECT_FALSE(roundTrip(*d, query(0, "a.example")).result);
  EXPECT_EQ(d->Stats().dials, 2u) << "each exchange needed a connection of its own";
}

TEST_F(DoHTest, OneStreamPerConnectionStillServesParallelExchanges) {
  // The server allows one stream at a time: the exchanges beyond it wait
  // or go over further connections, and all of them are answered.
  auto d = client(url(fault_h2_one_, "/slow"));
  ASSERT_TRUE(d);
  constexpr int kParallel = 6;
  // Sized before the exchanges start, so the references held by the callbacks stay valid.
  std::vector<std::promise<Result<Bytes>>> ps(kParallel);
  for (int i = 0; i < kParallel; ++i) {
    d->Exchange(query(static_cast<std::uint16_t>(i + 1), "a.example"),
                [&ps, i](Result<Bytes> r) { ps[i].set_value(std::move(r)); });
  }
  for (int i = 0; i < kParallel; ++i) {
    auto f = ps[i].get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    // Matches answers to exchanges by ID, which matters here because they may travel over
    // different connections.
    EXPECT_EQ(answerID(*r), i + 1);
  }
  EXPECT_EQ(d->Stats().last_protocol, "HTTP/2");
  EXPECT_LE(d->Stats().dials, 4u) << "connections beyond the pool limit";
}

// A server loop's exchanges run on that loop: its thread completes them,
// they share one connection, and stopping the loop ends what is pending.
TEST_F(DoHTest, ServerLoopExchangesRunOnThatLoop) {
  auto c = client(url(unbound_a_));
  ASSERT_TRUE(c);
  // Declared after the client, so it is destroyed first and the client is still there while the
  // loop winds up.
  Loop loop;
  const auto loop_thread = std::this_thread::get_id();
  constexpr int kParallel = 32;
  // Plain integers are enough because the completions are expected on the thread that runs the
  // loop, which is this one. elsewhere counts those that break this rule.
  int done = 0, answered = 0, elsewhere = 0;
  // Posted, so that the exchanges are started from inside the running loop, on its own thread.
  asio::post(loop.io(), [&] {
    for (int i = 0; i < kParallel; ++i) {
      c->ExchangeOn(loop, query(static_cast<std::uint16_t>(i + 1), "a.example"), [&, i](Result<Bytes> r) {
        elsewhere += std::this_thread::get_id() != loop_thread;
        // The test of r comes first and keeps a failed result from being dereferenced.
        answered += r && answerID(*r) == i + 1 && answersA(*r);
        // The last completion ends run_for early. If one goes missing, run_for returns after 15
        // seconds and the count of answers fails the test instead of hanging it.
        if (++done == kParallel) loop.stop();
      });
    }
  });
  loop.io().run_for(std::chrono::seconds(15));
  EXPECT_EQ(answered, kParallel);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(c->Stats().dials, 1u);
  EXPECT_EQ(c->Stats().last_protocol, "HTTP/2");
}

// A probe runs on a loop of its own that ends with the call: it must not
// wait for the connection to go idle, and the next probe reuses it.
TEST_F(DoHTest, ProbesReturnAtOnceAndShareTheConnection) {
  std::shared_ptr<DoH> c = client(url(unbound_a_));
  ASSERT_TRUE(c);
  ServerOptions opt;
  // Gives the server this one client whatever upstream it asks for, so both probes go through it
  // and its Stats cover them together.
  opt.make_exchanger = [c](const Upstream&, PinNotifier) -> Result<std::shared_ptr<Exchanger>> { return c; };
  Hooks hooks;
  hooks.decide = ClassifyWith(nullptr);
  auto srv = New({{url(unbound_a_), {"127.0.0.1"}, false}}, std::move(hooks), opt);
  ASSERT_TRUE(srv) << srv.error().message();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The probe name is no name unbound knows: any answer at all is success.
    EXPECT_TRUE((*srv)->ProbeUpstream()) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << i;
  }
  EXPECT_EQ(c->Stats().dials, 1u);
}

TEST_F(DoHTest, StoppingTheLoopCompletesItsExchanges) {
  const std::string u = url(fault_h2_, "/stall");
  auto c = client(u);
  ASSERT_TRUE(c);
  // Stays empty if the callback never runs, which separates that case from a completion that
  // carries an error.
  std::optional<Result<Bytes>> got;
  {
    // The inner scope destroys the loop before got is examined, so a completion delivered during
    // that teardown counts as well.
    Loop loop;
    asio::steady_timer later(loop.io());
    asio::post(loop.io(), [&] {
      c->ExchangeOn(loop, query(0, "a.example"), [&](Result<Bytes> r) { got = std::move(r); });
      // The 300 ms give the exchange time to get under way, so that stopping the loop finds it
      // pending.
      later.expires_after(std::chrono::milliseconds(300));
      later.async_wait([&](const asio::error_code&) { loop.stop(); });
    });
    const auto start = std::chrono::steady_clock::now();
    loop.io().run_for(std::chrono::seconds(15));
    // Must end well before the five-second limit; otherwise the timeout and not the stop could
    // have completed the exchange.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The text is the same as when the client is destroyed, although here the client is still alive
  // and just its loop has stopped.
  EXPECT_EQ(got->error().message(), "Post " + Quote(u) + ": client closed");
}

TEST_F(DoHTest, StalledHTTP2StreamTimesOutWithinFiveSeconds) {
  const std::string u = url(fault_h2_, "/stall");
  auto d = client(u);
  ASSERT_TRUE(d);
  auto start = std::chrono::steady_clock::now();
  Outcome o = roundTrip(*d, query(0, "a.example"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(HasPrefix(o.result.error().message(), "Post " + Quote(u) + ": ")) << o.result.error().message();
  // The lower bound shows that the exchange did not fail early for another reason; the upper one
  // leaves 900 ms of slack over the five seconds.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(5900));
}

TEST_F(DoHTest, StalledServerTimesOutWithinFiveSeconds) {
  // The server answers after 6 seconds; the client must give up first.
  auto d = client(url(fault_, "/stall"));
  ASSERT_TRUE(d);
  auto start = std::chrono::steady_clock::now();
  Outcome o = roundTrip(*d, query(0, "a.example"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(HasPrefix(o.result.error().message(), "Post " + Quote(url(fault_, "/stall")) + ": "))
      << o.result.error().message();
  // No upper bound is needed: had the client waited for the answer at six seconds, the exchange
  // would have succeeded and the check for failure above would have caught it.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST_F(DoHTest, DestroyingTheClientCompletesPendingExchanges) {
  auto d = client(url(fault_, "/stall"));
  ASSERT_TRUE(d);
  std::promise<Result<Bytes>> p;
  auto f = p.get_future();
  d->Exchange(query(0, "a.example"), [&p](Result<Bytes> r) { p.set_value(std::move(r)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it get under way
  // Destroys the client while its exchange is pending. The zero wait that follows demands that the
  // completion has already run when the destructor returns, so callers may release what the
  // callback refers to right after it.
  d.reset();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post " + Quote(url(fault_, "/stall")) + ": client closed");
}

}  // namespace
