// Plain DNS to the network's own servers: the fallback, captive-portal
// routing and private names. Each exchange uses a fresh random message ID
// on a connected socket, and only an answer to the same question counts.
#include "dns/server_impl.h"

#include "core/socket_mark.h"

#include <openssl/rand.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <charconv>


namespace vigrel::dns {

namespace {

// One deadline covers the send and all receives, so ignored datagrams do not extend it. With a
// truncated answer, the TCP limits below come on top: up to about seven seconds for one server.
constexpr auto kUDPTimeout = std::chrono::seconds(2);
constexpr auto kTCPConnectTimeout = std::chrono::seconds(2);
constexpr auto kTCPTimeout = std::chrono::seconds(3);

// host:port split the strict way: "[v6]:port" or "host:port" with no other
// colon in host.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  // In "[::1]:53" the bracket closes at 4, so host is "::1" and port starts at 6. An empty port
  // passes here; exchangeLocal refuses it later.
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  // A bare IPv6 address ends up here too: "::1" splits at its last colon, leaves ":" as the host
  // and is refused, which lets withDNSPort add brackets.
  return host.find(':') == std::string_view::npos && host.find('[') == std::string_view::npos &&
         host.find(']') == std::string_view::npos;
}

std::uint16_t randomID() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // The CSPRNG cannot fail once seeded; if it ever does, still vary the ID.
    id = static_cast<std::uint16_t>(MonoClock::now().time_since_epoch().count());
  }
  return id;
}

std::optional<Question> firstQuestion(std::span<const std::uint8_t> msg) {
  Reader r(msg);
  Header h;
  Question q;
  if (!ReadHeader(r, h) || h.qdcount < 1 || !ReadQuestion(r, &q)) return std::nullopt;
  return q;
}

}  // namespace

bool plainAnswers(std::span<const std::uint8_t> answer, std::uint16_t id, const Question& want) {
  // The reads of the first three bytes below depend on this length check.
  if (answer.size() < wire::HeaderLen) return false;
  if (((answer[0] << 8) | answer[1]) != id) return false;
  if (!(answer[2] & 0x80)) return false;  // the query itself, echoed back
  auto got = firstQuestion(answer);
  return got && got->type == want.type && got->cls == want.cls && NameEqualFold(got->name, want.name);
}

namespace {

// One socket with its deadline timer, registered with the loop for its whole life. When the loop
// stops, cancel closes the socket, and the coroutine waiting on it resumes with an error instead
// of hanging.
template <class Socket>
struct Exchange final : Cancellable {
  explicit Exchange(Loop& l) : loop(l), sock(l.io()), timer(l.io()) { loop.add(this); }
  ~Exchange() override { loop.remove(this); }
  void cancel() override {
    asio::error_code ec;
    sock.close(ec);
    timer.cancel();
  }
  // Closes the socket when the deadline passes, failing what is pending.
  void deadline(std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    // Holds only a weak pointer, so a pending timer does not keep a finished exchange alive. A
    // cancelled or restarted timer arrives with an error and must leave the socket alone.
    timer.async_wait([self = std::weak_ptr(self_)](const asio::error_code& ec) {
      if (ec) return;
      if (auto s = self.lock()) {
        // Set before the close, so that the coroutine resumed by it reports a timeout and not a
        // cancelled operation.
        s->timed_out = true;
        asio::error_code ignored;
        s->sock.close(ignored);
      }
    });
  }
  Loop& loop;
  Socket sock;
  asio::steady_timer timer;
  bool timed_out = false;
  std::weak_ptr<Exchange> self_;

  // Exchanges must be created here: without self_ the deadline handler could not lock the object
  // and the timeout would never close the socket.
  static std::shared_ptr<Exchange> Make(Loop& l) {
    auto e = std::make_shared<Exchange>(l);
    e->self_ = e;
    return e;
  }
};

Error netError(std::string_view op, std::string_view net, std::string_view addr, bool timed_out,
               const asio::error_code& ec) {
  if (timed_out) return Errorf("{} {} {}: i/o timeout", op, net, addr);
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Errorf("{} {} {}: {}", op, net, addr, msg);
}

asio::awaitable<Result<Bytes>> exchangeUDP(Loop& loop, std::span<const std::uint8_t> q,
                                           const Question& want, const asio::ip::udp::endpoint& ep,
                                           std::string_view addr, std::uint32_t mark) {
  // A private copy, because the ID is replaced for this exchange and the caller's query is used
  // again for the next server.
  Bytes sent(q.begin(), q.end());
  std::uint16_t id = randomID();
  setID(sent, id);
  auto x = Exchange<asio::ip::udp::socket>::Make(loop);
  asio::error_code ec;
  x->sock.open(ep.protocol(), ec);
  // The mark goes on before connect, since connecting already picks the route and the local
  // address.
  if (!ec) MarkSocket(static_cast<std::intptr_t>(x->sock.native_handle()), mark);
  // Once connected, the kernel delivers only datagrams from this endpoint.
  if (!ec) x->sock.connect(ep, ec);
  if (ec) co_return Fail(netError("dial", "udp", addr, false, ec));
  x->deadline(kUDPTimeout);
  co_await x->sock.async_send(asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(netError("write", "udp", addr, x->timed_out, ec));
  Bytes buf(wire::MaxMessage);
  while (true) {
    std::size_t n = co_await x->sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(netError("read", "udp", addr, x->timed_out, ec));
    // A stray or late datagram is skipped rather than ending the exchange; the deadline still
    // bounds the loop.
    if (n < wire::HeaderLen || !plainAnswers(std::span(buf.data(), n), id, want)) continue;
    buf.resize(n);
    x->timer.cancel();
    co_return buf;
  }
}

asio::awaitable<Result<Bytes>> exchangeTCP(Loop& loop, std::span<const std::uint8_t> q,
                                           const Question& want, const asio::ip::tcp::endpoint& ep,
                                           std::string_view addr, std::uint32_t mark) {
  if (q.size() > wire::MaxMessage) co_return Failf("write tcp {}: message too long", addr);
  Bytes sent(2 + q.size());
  // DNS over TCP puts a two-byte big-endian length before the message: 300 bytes gives 0x01, 0x2c.
  // The size check above keeps it within those two bytes.
  sent[0] = static_cast<std::uint8_t>(q.size() >> 8);
  sent[1] = static_cast<std::uint8_t>(q.size());
  std::copy(q.begin(), q.end(), sent.begin() + 2);
  std::uint16_t id = randomID();
  // Skips the length prefix, so the ID lands in the message's first two bytes.
  setID(std::span(sent).subspan(2), id);
  auto x = Exchange<asio::ip::tcp::socket>::Make(loop);
  asio::error_code ec;
  x->sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(netError("dial", "tcp", addr, false, ec));
  MarkSocket(static_cast<std::intptr_t>(x->sock.native_handle()), mark);
  x->deadline(kTCPConnectTimeout);
  co_await x->sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(netError("dial", "tcp", addr, x->timed_out, ec));
  x->timer.cancel();
  // A fresh deadline, shared by the write and both reads; time spent connecting does not count
  // against it.
  x->deadline(kTCPTimeout);
  co_await asio::async_write(x->sock, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(netError("write", "tcp", addr, x->timed_out, ec));
  std::uint8_t len[2];
  co_await asio::async_read(x->sock, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(netError("read", "tcp", addr, x->timed_out, ec));
  // The length comes from the server and may be anything from 0 to 65535. A message too short for
  // a header is refused by plainAnswers below.
  Bytes buf((len[0] << 8) | len[1]);
  co_await asio::async_read(x->sock, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(netError("read", "tcp", addr, x->timed_out, ec));
  x->timer.cancel();
  // Unlike over UDP, a mismatch ends the exchange at once, without waiting for another message.
  if (!plainAnswers(buf, id, want)) co_return Failf("read tcp {}: answer does not match the query", addr);
  co_return buf;
}

}  // namespace

std::string withDNSPort(std::string_view server) {
  std::string_view host, port;
  if (splitHostPort(server, host, port)) return std::string(server);
  if (server.find(':') != std::string_view::npos) return fmt::format("[{}]:53", server);
  return fmt::format("{}:53", server);
}

// Tries the servers one at a time in the given order and returns the first matching answer, or the
// last server's error when none gives one.
asio::awaitable<Result<Bytes>> exchangeLocal(Loop& loop, std::span<const std::uint8_t> q,
                                             const std::vector<std::string>& servers, std::uint32_t socket_mark) {
  if (servers.empty()) co_return Failf("no network DNS servers");
  auto want = firstQuestion(q);
  if (!want) co_return Failf("exchange: the query has no question");
  Error last;
  for (const auto& s : servers) {
    if (loop.stopping()) co_return Failf("dns server stopped");
    std::string addr = withDNSPort(s);
    // Both are views into addr, so addr has to outlive them.
    std::string_view host, portText;
    splitHostPort(addr, host, portText);
    asio::error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec || perr != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
        portText.empty()) {
      last = Errorf("dial udp {}: not an IP address and port", addr);
      continue;
    }
    auto port16 = static_cast<std::uint16_t>(port);
    auto r = co_await exchangeUDP(loop, q, *want, {ip, port16}, addr, socket_mark);
    // Bit 0x02 of the third byte marks a truncated answer, so the same server is asked again over
    // TCP. If that fails, the truncated answer is given up and the next server is tried.
    if (r && r->size() > 2 && ((*r)[2] & 0x02)) {
      r = co_await exchangeTCP(loop, q, *want, {ip, port16}, addr, socket_mark);
    }
    // The response code is not looked at: a matching answer that reports a failure is still
    // returned, and no further server is asked.
    if (r) {
      // Give the answer the query's own ID and question bytes back.
      setID(*r, static_cast<std::uint16_t>((q[0] << 8) | q[1]));
      matchQuestion(*r, q);
      co_return r;
    }
    last = std::move(r).error();
  }
  co_return Fail(last);
}

}  // namespace vigrel::dns
