// Captive portals: the probe through a real DNS server and a scripted
// portal on loopback, its limits against portals that misbehave, and the
// check's three states.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/strings.h"
#include "guards/captive.h"
#include "unit/dns/dns_test_util.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

using namespace std::chrono_literals;
using dns::Bytes;
using testing::FakeHost;
using testing::Finding;
using testing::LogLines;

// A web server on 127.0.0.1 that reads each request's head and then plays
// a script on the connection.
class Portal {
 public:
  using Script = std::function<void(int fd)>;
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. The socket
  // listens before the constructor returns, so a client may connect before the thread reaches
  // accept; the connection waits in the queue.
  explicit Portal(Script s) : script_(std::move(s)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    // Started last, in the constructor's body, when the members that run() uses, among them the
    // mutex declared after the thread, already exist.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting down the socket wakes a blocked accept. The descriptor is closed after the join, so
  // its number can't be reused while run() still needs it. A script in progress is waited for, so
  // scripts have to end by themselves.
  ~Portal() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::string Request() {
    // run() writes the request on its own thread, so it is copied out under the lock.
    std::lock_guard l(mu_);
    return request_;
  }

  // Writes all of text; false once the peer has gone.
  static bool Send(int fd, std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with an error, where SIGPIPE would
      // end the whole test program.
      ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // send may take just a part of the text, so the rest goes round again.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // Searches all that has arrived, because the blank line may be split over two reads.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        // Stored before the script answers, so a client that has its reply can count on Request()
        // showing what it sent.
        request_ = req;
      }
      // Plays even if the client closed before finishing its request.
      script_(c);
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

Portal::Script Reply(std::string text) {
  // Holds its own copy of the text, since the script runs long after Reply has returned.
  return [text](int fd) { Portal::Send(fd, text); };
}

// A real DNS server as the network's: it forwards to a scripted upstream
// that gives the probe host 127.0.0.1.
class NetworkDNS {
 public:
  NetworkDNS() {
    up_ = std::make_shared<dns::test::FakeUpstream>([](const Bytes& q) -> Result<Bytes> {
      return dns::test::Answer(q, {dns::test::A("127.0.0.1")});
    });
    dns::ServerOptions so;
    // Hands out the same fake for whatever upstream the server asks for, so no lookup leaves the
    // machine and up_ can count them all.
    so.make_exchanger = [this](const dns::Upstream&, dns::PinNotifier) -> Result<std::shared_ptr<dns::Exchanger>> {
      return std::shared_ptr<dns::Exchanger>(up_);
    };
    dns::Hooks hooks;
    hooks.decide = dns::ClassifyWith(std::make_shared<const rules::Settings>());
    auto srv = dns::New({}, std::move(hooks), so);
    EXPECT_TRUE(srv);
    srv_ = std::move(*srv);
    // Carries the bound address from the serving thread to the constructor, which can't know the
    // port before Serve has bound it.
    std::promise<std::string> ready;
    auto bound = ready.get_future();
    thread_ = std::jthread([this, ready = std::move(ready)](std::stop_token st) mutable {
      bool told = false;
      (void)srv_->Serve(st, "127.0.0.1:0", [&](std::string_view b) {
        told = true;
        ready.set_value(std::string(b));
      });
      // If Serve returns without having bound, the promise is still fulfilled. The constructor
      // then fails in stoi on the empty text and doesn't wait forever. The flag prevents a second
      // set_value, which would throw.
      if (!told) ready.set_value("");
    });
    std::string b = bound.get();
    port_ = static_cast<std::uint16_t>(std::stoi(b.substr(b.rfind(':') + 1)));
  }
  ~NetworkDNS() {
    // The server is stopped and joined first, so that it asks nothing more of the fake upstream
    // when that one is joined.
    thread_.request_stop();
    thread_.join();
    up_->Join();
  }
  std::uint16_t Port() const { return port_; }
  int Lookups() const { return up_->calls.load(); }

 private:
  std::shared_ptr<dns::test::FakeUpstream> up_;
  std::unique_ptr<dns::Server> srv_;
  std::jthread thread_;
  std::uint16_t port_ = 0;
};

const std::vector<std::string> kLoopback = {"127.0.0.1"};

TEST(LookupVia, TakesTheFirstAddressOfTheAnswerToItsOwnQuery) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> answer;
    dns::test::PlainServer::Decoy decoy;
    const char* want;  // "" for the zero address
  };
  auto wrongID = [](const Bytes& q) {
    Bytes d = dns::test::Answer(q, {dns::test::A("192.0.2.66")});
    // The first two bytes of a DNS message are its ID. The decoy is a proper answer apart from
    // that, so a lookup that didn't compare IDs would return 192.0.2.66.
    d[0] ^= 0xff;
    return std::vector<Bytes>{d};
  };
  // An echo has the right ID but is a query, not a response, so matching the ID isn't enough.
  auto echoed = [](const Bytes& q) { return std::vector<Bytes>{q}; };
  const Case cases[] = {
      {"two addresses", [](const Bytes& q) { return dns::test::Answer(q, {dns::test::A("192.0.2.1"), dns::test::A("192.0.2.2")}); }, {}, "192.0.2.1"},
      {"a CNAME first", [](const Bytes& q) { return dns::test::Answer(q, {dns::test::CNAME("portal.example"), dns::test::A("192.0.2.3")}); }, {}, "192.0.2.3"},
      {"AAAA and CNAME only", [](const Bytes& q) { return dns::test::Answer(q, {dns::test::CNAME("portal.example"), dns::test::AAAA("2001:db8::1")}); }, {}, ""},
      {"no records", [](const Bytes& q) { return dns::test::Answer(q, {}); }, {}, ""},
      {"a wrong ID first", [](const Bytes& q) { return dns::test::Answer(q, {dns::test::A("192.0.2.4")}); }, wrongID, "192.0.2.4"},
      {"the query echoed first", [](const Bytes& q) { return dns::test::Answer(q, {dns::test::A("192.0.2.5")}); }, echoed, "192.0.2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns::test::PlainServer srv([&](const Bytes& q, bool) { return c.answer(q); }, c.decoy);
    dns::IPAddr got = lookupVia(kLoopback, "captive.apple.com", static_cast<std::uint16_t>(srv.Port()));
    // The zero address means that nothing was found; the table writes it as an empty string.
    EXPECT_EQ(got.IsUnspecified() ? "" : got.String(), std::string(c.want));
    // One query per lookup: a decoy makes the lookup go on listening, not ask again.
    EXPECT_EQ(srv.udp_queries.load(), 1);
  }
  // Only the first server is asked; an entry with its own port keeps it.
  dns::test::PlainServer srv([](const Bytes& q, bool) { return dns::test::Answer(q, {dns::test::A("192.0.2.9")}); });
  // Port 1 is where the lookup would go if the entry's own port were ignored.
  EXPECT_EQ(lookupVia({srv.Addr(), "127.0.0.1"}, "captive.apple.com", 1).String(), "192.0.2.9");
  EXPECT_TRUE(lookupVia({}, "captive.apple.com").IsUnspecified());
  EXPECT_TRUE(lookupVia({"not an address"}, "captive.apple.com").IsUnspecified());
}

TEST(LookupVia, ASilentServerIsGivenUpAfterFiveSeconds) {
  dns::test::PlainServer srv([](const Bytes&, bool) { return std::nullopt; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(lookupVia(kLoopback, "captive.apple.com", static_cast<std::uint16_t>(srv.Port())).IsUnspecified());
  auto took = std::chrono::steady_clock::now() - t0;
  // Slightly under five seconds, to allow for timer rounding; the upper bound leaves a second for
  // a busy machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6s);
}

TEST(CaptivePortal, ThePageDecides) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 68\r\n\r\n"
                         "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";
  struct Case {
    const char* name;
    Portal::Script script;
    bool portal;
  };
  // A portal is reported once a complete HTTP head has come and the answer isn't a 200 with
  // "Success" in its first 4,096 body bytes. Without a usable head, as with an early close,
  // another protocol or endless headers, the answer is no portal. At the limit, 4,089 filler bytes
  // plus the 7 of "Success" make exactly 4,096 and still count. In the chunked row the word is
  // found after "Suc" and "cess" are joined.
  const Case cases[] = {
      {"200 with Success", Reply(ok), false},
      {"302 to the sign-in page", Reply("HTTP/1.1 302 Found\r\nLocation: http://portal.example/login\r\nContent-Length: 0\r\n\r\n"), true},
      {"200 with the portal's page", Reply("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nPlease login"), true},
      {"200 chunked, the word across chunks", Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nSuc\r\n4\r\ncess\r\n0\r\n\r\n"), false},
      {"Success past 4,096 bytes", Reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(4096, 'x') + "Success"), true},
      {"Success ending at 4,096 bytes", Reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(4089, 'x') + "Success"), false},
      {"200 without a length, closed", Reply("HTTP/1.1 200 OK\r\n\r\nSuccess"), false},
      {"closed before answering", Reply(""), false},
      {"not HTTP", Reply("SSH-2.0-OpenSSH\r\n\r\n"), false},
      {"reset after the head", [](int fd) {
         // Announces 100 bytes and sends 4. The head is complete, so the broken body counts as a
         // page without the word.
         Portal::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nSucc");
         std::this_thread::sleep_for(200ms);  // read before the reset comes
         // Lingering for zero seconds makes the close in run() send a reset in place of a normal
         // end.
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       }, true},
      {"streaming without end", [](int fd) {
         Portal::Send(fd, "HTTP/1.1 200 OK\r\n\r\n");
         // Ends when the probe hangs up and Send fails. The count, about 10 MB in all, stops the
         // script should that not happen.
         for (int i = 0; i < 10000 && Portal::Send(fd, std::string(1024, 'y')); ++i) {
         }
       }, true},
      {"headers without end", [](int fd) {
         Portal::Send(fd, "HTTP/1.1 200 OK\r\n");
         // The blank line that ends the headers never comes, so there is no status to judge.
         for (int i = 0; i < 10000 && Portal::Send(fd, "X-Pad: " + std::string(1000, 'z') + "\r\n"); ++i) {
         }
       }, false},
  };
  // One DNS server serves all rows, while each row gets its own portal.
  NetworkDNS net;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Portal portal(c.script);
    // The pair holds the DNS port first, then the web port.
    EXPECT_EQ(captivePortal(kLoopback, {net.Port(), portal.Port()}), c.portal);
  }
  // The request goes to the looked-up address and names the probe page.
  Portal portal(Reply(ok));
  EXPECT_FALSE(captivePortal(kLoopback, {net.Port(), portal.Port()}));
  EXPECT_TRUE(HasPrefix(portal.Request(), "GET /hotspot-detect.html HTTP/1.1\r\nHost: captive.apple.com\r\n"))
      << portal.Request();
  EXPECT_GT(net.Lookups(), 0);
  // Nothing listening: no portal.
  std::uint16_t closed = 0;
  {
    // The inner scope ends this portal, which leaves a port number where nothing listens any more.
    Portal gone(Reply(ok));
    closed = gone.Port();
  }
  EXPECT_FALSE(captivePortal(kLoopback, {net.Port(), closed}));
}

TEST(CaptivePortal, ATricklingPortalIsCutAtSixSeconds) {
  NetworkDNS net;
  // Declared before the portal, whose script refers to it, so it is still there when the portal's
  // destructor waits for the script.
  std::atomic<bool> done{false};
  Portal portal([&](int fd) {
    Portal::Send(fd, "HTTP/1.1 200 OK\r\n\r\n");
    // A byte every 50 ms would keep renewing a timeout on single reads, so a limit on the whole
    // exchange is needed to end this. 200 rounds make 10 seconds, longer than the six that are
    // tested.
    for (int i = 0; i < 200 && !done && Portal::Send(fd, "."); ++i) std::this_thread::sleep_for(50ms);
  });
  auto t0 = std::chrono::steady_clock::now();
  // The head said 200 and the dots never spell "Success", so the cut leaves a portal.
  EXPECT_TRUE(captivePortal(kLoopback, {net.Port(), portal.Port()}));
  auto took = std::chrono::steady_clock::now() - t0;
  // Lets the script finish early, so the portal's destructor needn't wait for the remaining
  // rounds.
  done = true;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 7s);
}

// ---------------------------------------------------------------------------

class CheckCaptiveTest : public ::testing::Test {
 protected:
  // Starts each test with a network DNS server and three failures in a row, the state in which a
  // check goes on to probe.
  CheckCaptiveTest() {
    h.fp.dns.net.servers = kLoopback;
    h.health.fails = 3;
  }
  // Each firewall call notes the window it saw.
  std::function<void(bool)> Firewall() {
    // Noted during the call, because the check changes captive_until again afterwards. The list
    // shows how many seconds of open window each call saw, with 0 for a closed one.
    return [this](bool periodic) {
      EXPECT_FALSE(periodic);
      windows.push_back(st.captive_until == WallTime{} ? 0s
                                                        : std::chrono::duration_cast<std::chrono::seconds>(
                                                              st.captive_until - h.now()));
    };
  }
  // Web port 1 is for tests whose check should stop before it contacts a portal.
  void Check(std::uint16_t http = 1) { checkCaptive(h, st, Firewall(), {dns.Port(), http}); }

  FakeHost h;
  State st;
  NetworkDNS dns;
  std::vector<std::chrono::seconds> windows;
};

TEST_F(CheckCaptiveTest, AHealthyUpstreamIsNotTested) {
  struct Case {
    const char* name;
    std::int64_t fails;
    std::optional<std::chrono::seconds> last_ok_ago;
    bool probes;
  };
  // Two failures are too few, and three are enough even one second after a good answer. Without
  // failures, silence counts from 120 seconds on. The first row keeps the zero time of an upstream
  // that never answered from being read as a very old answer.
  const Case cases[] = {
      {"never answered, two failures", 2, std::nullopt, false},
      {"answered 60 s ago, two failures", 2, 60s, false},
      {"answered 119 s ago", 0, 119s, false},
      {"answered 120 s ago", 0, 120s, true},
      {"three failures in a row", 3, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.probes = 0;
    h.health.fails = c.fails;
    h.health.last_ok = c.last_ok_ago ? h.clk.Now() - *c.last_ok_ago : WallTime{};
    // A probe that succeeds ends the check there, so even the rows that probe must not open the
    // window.
    h.probe_result = Ok();  // the probe itself finds the upstream back
    Check();
    EXPECT_EQ(h.probes, c.probes ? 1 : 0);
    EXPECT_TRUE(windows.empty());
  }
}

TEST_F(CheckCaptiveTest, NoNetworkServersNoTest) {
  h.fp.dns.net.servers.clear();
  Check();
  // The upstream is still probed; what is left out is the portal test, which needs one of the
  // network's own servers to ask.
  EXPECT_EQ(h.probes, 1);
  EXPECT_TRUE(windows.empty());
  EXPECT_FALSE(h.is_captive);
}

TEST_F(CheckCaptiveTest, APortalOpensTheWindowAndTheUpstreamEndsIt) {
  Portal portal(Reply("HTTP/1.1 302 Found\r\nLocation: http://portal.example/\r\n\r\n"));
  LogLines logs;
  Check(portal.Port());
  // One call in all: port 53 was opened for the test and stays open when a portal is found, so the
  // firewall isn't touched again.
  EXPECT_EQ(windows, std::vector<std::chrono::seconds>{60s});  // testing: port 53 open
  EXPECT_TRUE(h.is_captive);
  EXPECT_EQ(h.captive_servers, kLoopback);
  // The 60 seconds for testing are replaced by the full 15 minutes, counted from now.
  EXPECT_EQ(st.captive_until, h.now() + 900s);
  EXPECT_EQ(h.events, (std::vector<Finding>{{"tamper", "captive-portal",
                                             "This network has a sign-in page. Vigrel is using the network's own "
                                             "DNS, still filtered, for up to 15 minutes so the page can load."}}));
  EXPECT_EQ(logs.Count("captive portal detected; using the network's DNS [127.0.0.1] until sign-in completes"), 1);

  // Still down, inside the window: stays captive.
  windows.clear();
  h.clk.Advance(20s);
  Check(portal.Port());
  EXPECT_TRUE(h.is_captive);
  // A repeated check inside the window leaves the firewall alone.
  EXPECT_TRUE(windows.empty());

  // The upstream answers: back to normal before the 15 minutes are over.
  h.probe_result = Ok();
  h.clk.Advance(20s);
  Check(portal.Port());
  EXPECT_FALSE(h.is_captive);
  EXPECT_EQ(st.captive_until, WallTime{});
  // The window was cleared before the firewall call, so that call already sees it closed.
  EXPECT_EQ(windows, std::vector<std::chrono::seconds>{0s});
  EXPECT_EQ(logs.Count("captive portal: back to DNS over HTTPS"), 1);
  // Three checks, one finding: neither staying captive nor the return to normal reports again.
  EXPECT_EQ(h.EventsFor("captive-portal").size(), 1u);
}

TEST_F(CheckCaptiveTest, TheWindowEndsAfterFifteenMinutesEvenWhileDown) {
  LogLines logs;
  Portal portal(Reply("HTTP/1.1 302 Found\r\n\r\n"));
  Check(portal.Port());
  ASSERT_TRUE(h.is_captive);
  h.clk.Advance(900s);
  Check(portal.Port());
  // At exactly 900 seconds the window still holds; it ends once that time has passed, here at 901.
  EXPECT_TRUE(h.is_captive);  // not after the end yet
  h.clk.Advance(1s);
  Check(portal.Port());
  EXPECT_FALSE(h.is_captive);
  // Set once with the server and once with an empty list, which clears it. The portal is still
  // answering, but the check that ends the window doesn't start a new one at once.
  EXPECT_EQ(h.fp.journal.with("set-captive"), (std::vector<std::string>{"set-captive 127.0.0.1", "set-captive"}));
}

TEST_F(CheckCaptiveTest, NoPortalPutsThePort53RuleBack) {
  Portal portal(Reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSuccess"));
  LogLines logs;
  Check(portal.Port());
  // The upstream is down yet the page is the real one. The port is opened for 60 seconds to test,
  // then closed by a second call that sees no window.
  EXPECT_EQ(windows, (std::vector<std::chrono::seconds>{60s, 0s}));
  EXPECT_FALSE(h.is_captive);
  EXPECT_EQ(st.captive_until, WallTime{});
  // A test that finds no portal leaves no finding, so an ordinary outage isn't reported as a
  // sign-in page.
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(logs.Count("captive portal"), 0);
}

}  // namespace
}  // namespace vigrel::guards
