// The listeners over real loopback sockets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "dns/server.h"
#include "dns_test_util.h"

namespace vigrel::dns {
namespace {

using namespace std::chrono_literals;
using test::A;
using test::Answer;
using test::Decode;
using test::FakeUpstream;
using test::Query;

// Runs the DNS server on real loopback sockets, with a scripted upstream in place of the network.
// A test calls make to build the server with its script and hooks, then serve to run it on a
// thread of its own and learn the bound port, and finally stop, which also checks that Serve
// returns promptly. The socket helpers send raw DNS messages over UDP or length-prefixed TCP, and
// their receive timeouts turn a missing answer into a failed read. Scripts that must hold a lookup
// back block on a Gate, which has to outlive them.
int udpSocket(int family = AF_INET) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  // 300 ms: long enough for a loopback answer, and also the time that a check for no answer takes.
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The socket is not bound beforehand; the first send gives it a local port, and replies arrive
// there as long as the same descriptor is used.
void udpSend(int fd, int port, const Bytes& q) {
  auto a = loopback(port);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// A timeout, an error and an empty datagram all come back as no answer. The buffer is larger than
// a UDP payload can be, so a reply is not cut short here.
std::optional<Bytes> udpRecv(int fd) {
  Bytes buf(65535);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Opens a new socket per question, so a late reply to an earlier one cannot be mistaken for this
// answer.
std::optional<Bytes> udpAsk(int port, const Bytes& q) {
  int fd = udpSocket();
  udpSend(fd, port, q);
  auto r = udpRecv(fd);
  ::close(fd);
  return r;
}

// Returns -1 if the connection fails. The two-second timeout applies to later reads, so waiting
// for a close or an answer cannot hang the test.
int tcpConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// TCP may deliver a message in pieces, so this loops until n bytes are in. End of stream, timeout
// and error all give false, possibly with part of the buffer filled; n = 0 succeeds without
// reading.
bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// DNS over TCP puts a two-byte length, high byte first, before the message: 300 bytes are
// announced as 1, 44. The descriptor stays open, so several questions can go over one connection.
// MSG_NOSIGNAL makes a send to a closed peer fail instead of killing the process with SIGPIPE.
std::optional<Bytes> tcpAsk(int fd, const Bytes& q) {
  Bytes out = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return std::nullopt;
  std::uint8_t len[2];
  if (!readAll(fd, len, 2)) return std::nullopt;
  Bytes r((len[0] << 8) | len[1]);
  if (!readAll(fd, r.data(), r.size())) return std::nullopt;
  return r;
}

// Whether the server closed the connection (reads EOF within the timeout).
bool closedByPeer(int fd) {
  std::uint8_t b;
  // Zero means an orderly end of stream. A timeout or a reset gives -1 and therefore counts as not
  // closed.
  return ::recv(fd, &b, 1, 0) == 0;
}

// A gate the scripted upstream waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered on release. It is atomic because tests poll it without
  // taking the lock.
  std::atomic<int> waiting{0};
  void wait() {
    std::unique_lock l(mu);
    waiting.fetch_add(1);
    // The predicate covers spurious wake-ups and a release that came before the wait. Once opened,
    // the gate stays open, so later callers pass straight through.
    cv.wait(l, [this] { return open; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class ServeTest : public ::testing::Test {
 protected:
  // hooks: what a test sets itself; the decision and the block sink are
  // the fixture's unless it does.
  void make(FakeUpstream::Script script, Hooks hooks = {}) {
    up = std::make_shared<FakeUpstream>(std::move(script));
    ServerOptions o;
    // Hands out the fixture's own upstream, so a test can look at its call count and join it
    // afterwards.
    o.make_exchanger = [this](const Upstream&, PinNotifier) -> Result<std::shared_ptr<Exchanger>> {
      return std::shared_ptr<Exchanger>(up);
    };
    if (!hooks.decide) {
      hooks.decide = [](std::string_view host, DecideLater&) -> std::optional<Decision> {
        if (host.starts_with("blocked.")) return Decision{rules::Verdict{false, false, "custom", "No."}, nullptr};
        return Decision{rules::AllowVerdict, nullptr};
      };
    }
    if (!hooks.on_block) {
      // Appends under the lock, because the hook is called while the server runs on another
      // thread.
      hooks.on_block = [this](const Block& b) {
        std::lock_guard l(mu);
        blocks.push_back(b);
      };
    }
    auto s = New({Upstream{}}, std::move(hooks), o);
    ASSERT_TRUE(s);
    srv = std::move(*s);
  }

  // Serves address on a thread; returns the bound "host:port" or the error.
  struct Running {
    // A jthread requests stop and joins when destroyed, so a test that returns early on a failed
    // assertion still ends its server.
    std::jthread thread;
    std::future<Status> done;
    std::string bound;
    int port = 0;
  };
  // Blocks until the server has either reported its bound address or given up. An empty bound
  // string stands for failure; the status is then passed out through failed, if given, and the
  // result is null.
  std::unique_ptr<Running> serve(std::string address, Status* failed = nullptr) {
    auto r = std::make_unique<Running>();
    std::promise<std::string> ready;
    auto readyF = ready.get_future();
    std::promise<Status> done;
    r->done = done.get_future();
    // The promises are moved into the lambda because the thread outlives this call. It must be
    // mutable, since setting a promise changes it.
    r->thread = std::jthread([this, address, ready = std::move(ready), done = std::move(done)](std::stop_token st) mutable {
      bool told = false;
      auto s = srv->Serve(st, address, [&](std::string_view b) {
        told = true;
        ready.set_value(std::string(b));
      });
      // Serve returned without reporting an address, so the caller is released here. The told flag
      // prevents a second set_value, which would throw.
      if (!told) ready.set_value("");
      done.set_value(std::move(s));
    });
    r->bound = readyF.get();
    if (r->bound.empty()) {
      if (failed) *failed = r->done.get();
      return nullptr;
    }
    // Searching from the end finds the port in "[::1]:5353" too, where earlier colons belong to
    // the address.
    r->port = std::stoi(r->bound.substr(r->bound.rfind(':') + 1));
    return r;
  }
  // Takes ownership, so the thread is joined on return. The three-second wait records slowness as
  // a failure, after which get still waits for the real status.
  Status stop(std::unique_ptr<Running> r) {
    r->thread.request_stop();
    auto st = r->done.wait_for(3s);
    EXPECT_EQ(st, std::future_status::ready) << "Serve did not return promptly after stop";
    return r->done.get();
  }

  std::shared_ptr<FakeUpstream> up;
  std::unique_ptr<Server> srv;
  std::mutex mu;
  std::vector<Block> blocks;
};

Result<Bytes> good(const Bytes& q) { return Answer(q, {A("192.0.2.1", 300)}); }

TEST_F(ServeTest, AnswersOverUDPAndTCP) {
  make(good);
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  auto blocked = udpAsk(r->port, Query("blocked.example", wire::TypeA, 0x0A0A));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(Decode(*blocked)->addr(0), "0.0.0.0");
  EXPECT_EQ(Decode(*blocked)->h.id, 0x0A0A);
  auto fwd = udpAsk(r->port, Query("Ok.Example", wire::TypeA, 0x0B0B));
  ASSERT_TRUE(fwd);
  EXPECT_EQ(Decode(*fwd)->addr(0), "192.0.2.1");
  // Index 0 of the wire name is the length byte, so index 1 is the first letter. The capital shows
  // that the question comes back in the case in which it was asked.
  EXPECT_EQ(Decode(*fwd)->q->name.wire[1], 'O');

  int fd = tcpConnect(r->port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {  // several exchanges on one connection
    auto a = tcpAsk(fd, Query(i == 1 ? "blocked.example" : "ok.example", wire::TypeA, static_cast<std::uint16_t>(i)));
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(Decode(*a)->h.id, i);
  }
  ::close(fd);
  // The one upstream call was for Ok.Example over UDP; the lower-case lookups over TCP hit the
  // same entry, so the cache ignores case.
  EXPECT_EQ(up->calls, 1) << "the TCP lookups came from the cache";
  // Two questions over UDP and three over TCP. One of each group was blocked, hence the two block
  // records.
  EXPECT_EQ(srv->Served(), 5u);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].client, "") << "no AllowClient: no client label";
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, LargeAnswersAreTruncatedOverUDPOnly) {
  make([](const Bytes& q) -> Result<Bytes> { return Answer(q, {test::TXT(600)}); });
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  // Without EDNS a UDP answer is limited to 512 bytes, which this TXT record exceeds. The reply
  // then has the TC bit set and no answer records. The next query announces 1232 bytes, and the
  // same answer fits.
  auto udp = Decode(*udpAsk(r->port, Query("big.example", wire::TypeTXT)));
  EXPECT_TRUE(udp->h.TC());
  EXPECT_TRUE(udp->an.empty());
  auto edns = Decode(*udpAsk(r->port, Query("big.example", wire::TypeTXT, 1, 1232)));
  EXPECT_FALSE(edns->h.TC());
  int fd = tcpConnect(r->port);
  auto tcp = Decode(*tcpAsk(fd, Query("big.example", wire::TypeTXT)));
  EXPECT_FALSE(tcp->h.TC());
  EXPECT_EQ(tcp->an.size(), 1u);
  ::close(fd);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, OversizedUDPQueryIsStillRead) {
  make(good);
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  // An OPT record carrying 3000 bytes of padding makes a 3 KB query.
  Bytes q = Query("pad.example", wire::TypeA, 0x3333, 1232);
  // The query ends with its OPT record, so the last two bytes are that record's data length. It
  // becomes 3004: four bytes of option header plus 3000 of padding, stored as 11 and 188. This
  // depends on nothing following the OPT record.
  q[q.size() - 2] = 3004 >> 8;
  q[q.size() - 1] = 3004 & 0xFF;
  Bytes opt = {0, 12, 3000 >> 8, 3000 & 0xFF};
  q.insert(q.end(), opt.begin(), opt.end());
  q.insert(q.end(), 3000, 0);
  auto a = udpAsk(r->port, q);
  ASSERT_TRUE(a);
  EXPECT_EQ(Decode(*a)->h.id, 0x3333);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, ShortTCPLengthDisconnects) {
  make(good);
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  int fd = tcpConnect(r->port);
  // Eleven is one byte less than a DNS header. No body is sent, so the server has to hang up on
  // the length alone.
  std::uint8_t len[2] = {0, 11};
  ::send(fd, len, 2, MSG_NOSIGNAL);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, RefusedClientsGetNothing) {
  // Atomic because the hook runs on the server's side while the test thread reads it.
  std::atomic<int> asked{0};
  Hooks h;
  h.allow_client = [&](const IPAddr& ip) {
    asked.fetch_add(1);
    EXPECT_TRUE(ip.Is4()) << ip.String();
    return false;
  };
  make(good, std::move(h));
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  EXPECT_FALSE(udpAsk(r->port, Query("ok.example", wire::TypeA)));
  int fd = tcpConnect(r->port);
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  // Once for the datagram and once for the TCP connection: the client is refused before a question
  // is read from the connection.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(srv->Served(), 0u);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, AllowedLoopbackClientHasNoLabel) {
  Hooks h;
  h.allow_client = PrivateClient;
  make(good, std::move(h));
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  ASSERT_TRUE(udpAsk(r->port, Query("blocked.example", wire::TypeA)));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].client, "");
  EXPECT_TRUE(stop(std::move(r)));
}

// At the limit only what would wait is shed: blocked, cached and health
// answers still come at once, a new name does not.
TEST_F(ServeTest, UDPBeyond256InFlightShedsOnlyNewLookups) {
  Gate gate;
  make([&](const Bytes& q) -> Result<Bytes> {
    // Lets cached.example past the gate, so its answer is in the cache before the other lookups
    // fill the places.
    if (Decode(q)->qname != "cached.example") gate.wait();
    return good(q);
  });
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  int fd = udpSocket();
  // Makes room for the 256 replies that arrive in a burst after the release; the kernel drops
  // datagrams that do not fit in the buffer.
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  udpSend(fd, r->port, Query("cached.example", wire::TypeA, 1000));
  ASSERT_TRUE(udpRecv(fd));
  // The names differ, so none can be served from the cache. Of the 300, 256 reach the gate and 44
  // are shed.
  for (int i = 0; i < 300; ++i) {
    udpSend(fd, r->port, Query("n" + std::to_string(i) + ".example", wire::TypeA, static_cast<std::uint16_t>(i)));
  }
  for (int i = 0; i < 1000 && gate.waiting < 256; ++i) std::this_thread::sleep_for(10ms);
  // Gives a 257th lookup time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.waiting, 256);
  struct Case {
    const char* name;
    bool answered;
  } cases[] = {{"blocked.example", true}, {"cached.example", true}, {"new.example", false}};
  for (const auto& c : cases) {
    udpSend(fd, r->port, Query(c.name, wire::TypeA, 999));
    EXPECT_EQ(static_cast<bool>(udpRecv(fd)), c.answered) << c.name;
  }
  udpSend(fd, r->port, Query(std::string(HealthCheckName), wire::TypeA, 998));
  EXPECT_TRUE(udpRecv(fd));
  gate.release();
  // Under a sanitizer 256 released exchanges take a while to answer: wait
  // for them by a deadline, then make sure nothing more comes.
  int replies = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; replies < 256 && std::chrono::steady_clock::now() < until;) {
    if (udpRecv(fd)) ++replies;
  }
  EXPECT_EQ(replies, 256);
  // The 44 shed queries must stay unanswered; they were dropped, not queued until places became
  // free.
  EXPECT_FALSE(udpRecv(fd));
  // The scripts refer to the local gate, so they have to finish before it goes out of scope.
  up->Join();
  ::close(fd);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, TCPBeyond64ConnectionsIsClosed) {
  make(good);
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(tcpConnect(r->port));
    // One exchange each, so the server has surely taken the slot.
    ASSERT_TRUE(tcpAsk(held.back(), Query("blocked.example", wire::TypeA))) << i;
  }
  int extra = tcpConnect(r->port);
  EXPECT_TRUE(closedByPeer(extra));
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  // The server needs a moment to see the close and give the slot back before the next connection
  // asks for it.
  std::this_thread::sleep_for(50ms);
  int again = tcpConnect(r->port);
  EXPECT_TRUE(tcpAsk(again, Query("blocked.example", wire::TypeA)));
  ::close(again);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, StopDoesNotWaitForAPendingUpstream) {
  Gate gate;
  make([&](const Bytes& q) -> Result<Bytes> {
    gate.wait();
    return good(q);
  });
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  int fd = udpSocket();
  udpSend(fd, r->port, Query("slow.example", wire::TypeA));
  int tfd = tcpConnect(r->port);
  Bytes q = Query("slow2.example", wire::TypeA);
  // The high length byte is fixed at 0, which is right for queries shorter than 256 bytes. The
  // message is sent by hand because tcpAsk would wait for an answer that is being held back.
  Bytes framed = {0, static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  ::send(tfd, framed.data(), framed.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 1000 && gate.waiting < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gate.waiting, 2);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop(std::move(r)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Released after the stop has been timed, so the server cannot have returned thanks to finished
  // lookups.
  gate.release();
  // The scripted exchanges still hold the gate: it must outlive them.
  up->Join();
  ::close(fd);
  ::close(tfd);
}

TEST_F(ServeTest, ThrowingCallbacksCostOnlyTheirQuery) {
  Hooks h;
  h.on_block = [](const Block&) { throw std::runtime_error("block sink broke"); };
  h.on_answer = [](std::string_view host, std::span<const IPAddr>) {
    if (host.starts_with("boom")) throw std::runtime_error("answer sink broke");
  };
  make(good, std::move(h));
  auto r = serve("127.0.0.1:0");
  ASSERT_TRUE(r);
  EXPECT_FALSE(udpAsk(r->port, Query("blocked.example", wire::TypeA)));
  // More failing forwarded queries than there are places: none is kept.
  int fd = udpSocket();
  // 300 failing queries exceed the 256 places for pending lookups. If a throwing callback kept its
  // place, they would run out and the query below would be shed.
  for (int i = 0; i < 300; ++i) udpSend(fd, r->port, Query("boom" + std::to_string(i) + ".example", wire::TypeA));
  ::close(fd);
  std::optional<Bytes> ok;
  // Retries because the lookup may be shed while the failing ones are still in progress; each
  // unanswered try takes up to 300 ms.
  for (int i = 0; i < 20 && !ok; ++i) ok = udpAsk(r->port, Query("fine.example", wire::TypeA));
  ASSERT_TRUE(ok);
  EXPECT_EQ(Decode(*ok)->addr(0), "192.0.2.1");
  int t = tcpConnect(r->port);
  EXPECT_TRUE(tcpAsk(t, Query("fine.example", wire::TypeA)));
  ::close(t);
  EXPECT_TRUE(stop(std::move(r)));
}

TEST_F(ServeTest, BothFamiliesOnOnePortAndNoSharing) {
  make(good);
  auto v4 = serve("127.0.0.1:0");
  ASSERT_TRUE(v4);
  std::string port = std::to_string(v4->port);
  auto v6 = serve("[::1]:" + port);
  ASSERT_TRUE(v6) << "an IPv6 listener next to the IPv4 one";
  Status failed;
  // The same address and port must be refused while the first listener runs, so two servers cannot
  // silently split the queries between them.
  EXPECT_FALSE(serve("127.0.0.1:" + port, &failed));
  EXPECT_NE(failed.error().message().find("address already in use"), std::string::npos) << failed.error().message();
  EXPECT_NE(failed.error().message().find("listen udp 127.0.0.1:" + port), std::string::npos);

  // Router mode: both wildcards on one port.
  auto any4 = serve("0.0.0.0:0");
  ASSERT_TRUE(any4);
  auto any6 = serve("[::]:" + std::to_string(any4->port));
  ASSERT_TRUE(any6);
  EXPECT_TRUE(stop(std::move(any6)));
  EXPECT_TRUE(stop(std::move(any4)));
  EXPECT_TRUE(stop(std::move(v6)));
  EXPECT_TRUE(stop(std::move(v4)));

  Status bad;
  // An address without a port and a host name in place of an address are both refused, and Serve
  // returns without having reported a bound address.
  EXPECT_FALSE(serve("127.0.0.1", &bad));
  EXPECT_FALSE(serve("localhost:53", &bad));
}

}  // namespace
}  // namespace vigrel::dns
