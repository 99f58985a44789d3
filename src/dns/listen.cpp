// The listeners: UDP and TCP sockets on one address, served by one loop on
// the calling thread. UDP datagrams are read and answered in batches, and
// everything that can be answered without waiting (blocked names, cache
// hits, the health check, malformed queries) is answered inline; the rest
// becomes a coroutine on the same loop.
#include "dns/server_impl.h"

#include <asio/detail/socket_types.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include "dns/udp_batch.h"

namespace vigrel::dns {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

std::optional<IPAddr> fromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IPAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) {
      // The interface's name, or the number when it has none.
      std::string text = asio::ip::address_v6(b, in6->sin6_scope_id).to_string();
      zone = text.substr(text.find('%') + 1);
    }
    return IPAddr::V6(b, std::move(zone)).Unmap();
  }
  return std::nullopt;
}

// Whether a client may use the server, and its label; false = refused.
bool admit(const Server::Impl& s, const sockaddr* sa, socklen_t len, Query& q) {
  q.client.clear();
  q.client_ip.reset();
  q.client_done = true;
  if (!s.hooks.allow_client) return true;
  auto ip = fromSockaddr(sa, len);
  if (!ip || !s.hooks.allow_client(*ip)) return false;
  q.client_ip = std::move(ip);
  q.client_done = false;  // the label is made only when a record needs it
  return true;
}

Error listenError(std::string_view net, std::string_view addr, std::string_view op,
                  const asio::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  // The code goes along so that the agent can say what to do about it, in
  // the standard category (asio's own does not compare with std::errc).
  std::error_code code = ec;
  if (ec.category() == asio::error::get_system_category()) code = std::error_code(ec.value(), std::system_category());
  return WithDetail(Errorf("listen {} {}: {}: {}", net, addr, op, msg), code);
}

std::string endpointText(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

// Holds one place of a counting limit until it is destroyed.
class Place {
 public:
  explicit Place(std::atomic<int>& c) : c_(&c) { c_->fetch_add(1, std::memory_order_relaxed); }
  Place(Place&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (c_) c_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<int>* c_;
};

// What ends a query's coroutine by an exception (memory running out, a
// callback that throws) costs that query only.
auto logThrown(Server::Impl& srv) {
  return [&srv](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      srv.logf("dns: dropped a query: {}", x.what());
    } catch (...) {
      srv.logf("dns: dropped a query");
    }
  };
}

// ---------------------------------------------------------------------------

class UDPListener final : public Cancellable {
 public:
  static constexpr unsigned kBatch = 64;
  static constexpr std::size_t kSlot = 2048;
  // Datagrams larger than a slot spill into one shared buffer, which makes
  // the slots and the spill together one maximum-size datagram.
  static constexpr std::size_t kSpill = wire::MaxMessage - kSlot;
  // Batches read per wake-up before other work gets a turn.
  static constexpr int kRounds = 8;

  UDPListener(Server::Impl& srv, Loop& loop, udp::socket sock)
      : srv_(srv), loop_(loop), sock_(std::move(sock)),
        slots_(new std::uint8_t[kBatch * kSlot]), spill_(new std::uint8_t[kSpill]),
        io_(NewBatchIO(kBatch)), out_(kBatch) {
    loop_.add(this);
    for (auto& o : out_) o.reserve(1024);
    io_->Setup(sock_);
  }
  ~UDPListener() override { loop_.remove(this); }

  void start() { arm(); }
  void cancel() override {
    closed_ = true;
    asio::error_code ec;
    sock_.close(ec);
  }
  const std::optional<Error>& failure() const { return failure_; }

  void sendTo(std::span<const std::uint8_t> b, const udp::endpoint& to) {
    asio::error_code ec;
    sock_.send_to(asio::buffer(b.data(), b.size()), to, 0, ec);
  }

 private:
  void arm() {
    sock_.async_wait(udp::socket::wait_read, [this](const asio::error_code& ec) { onReadable(ec); });
  }

  void onReadable(const asio::error_code& ec) {
    if (closed_) return;
    if (ec && !sock_.is_open()) {
      failure_ = Errorf("read udp: {}", ec.message());
      loop_.stop();
      return;
    }
    const BatchBuffers bufs{slots_.get(), kSlot, kBatch, spill_.get(), kSpill};
    for (int round = 0; round < kRounds; ++round) {
      int n = io_->Receive(sock_, bufs, got_);
      if (n == 0) {
        arm();
        return;
      }
      if (n < 0) continue;  // a transient error (an ICMP report, memory): read again
      process(static_cast<unsigned>(n));
      if (closed_) return;
    }
    // Still more to read: let the other work on this loop run first.
    asio::post(loop_.io(), [this] { onReadable({}); });
  }

  void process(unsigned n) {
    // Only the last oversized datagram of a batch still has its spill.
    int lastSpill = -1;
    for (unsigned i = 0; i < n; ++i) {
      if (got_[i].len > kSlot) lastSpill = static_cast<int>(i);
    }
    unsigned replies = 0;
    for (unsigned i = 0; i < n; ++i) {
      std::size_t len = got_[i].len;
      if (got_[i].truncated) continue;
      std::span<const std::uint8_t> msg(slots_.get() + i * kSlot, std::min(len, kSlot));
      if (len > kSlot) {
        if (static_cast<int>(i) != lastSpill) continue;
        big_.assign(msg.begin(), msg.end());
        big_.insert(big_.end(), spill_.get(), spill_.get() + (len - kSlot));
        msg = big_;
      }
      const udp::endpoint& from = got_[i].from;
      const auto* sa = reinterpret_cast<const sockaddr*>(from.data());
      auto salen = static_cast<socklen_t>(from.size());
      try {
        if (!admit(srv_, sa, salen, q_)) continue;
        auto edns = ednsSize(msg);
        std::size_t limit = udpLimitOf(edns);
        q_.edns = edns ? 1 : 0;
        Bytes& out = out_[replies];
        Next next = srv_.front(loop_, msg, limit, q_, out);
        if (next == Next::Reply) {
          replies_[replies++] = Reply{out, &from};
        } else if (next != Next::Drop) {
          // The limit is on what waits: cached, blocked, health and other
          // local answers above are given even while it is reached.
          if (srv_.inflight.load(std::memory_order_relaxed) >= MaxInflight) {
            if (q_.pending) q_.pending->abandon();
            q_.reset();
            continue;
          }
          Query q = std::move(q_);
          q_.reset();
          spawn(Bytes(msg.begin(), msg.end()), limit, from, std::move(q), next);
        }
      } catch (...) {
        // This one message is dropped; the listener goes on.
        q_.reset();
      }
    }
    io_->Send(sock_, std::span(replies_.data(), replies));
  }

  void spawn(Bytes msg, std::size_t limit, udp::endpoint to, Query q, Next next) {
    Place place(srv_.inflight);
    asio::co_spawn(
        loop_.io(),
        [this, msg = std::move(msg), limit, to, q = std::move(q), next,
         place = std::move(place)]() mutable -> asio::awaitable<void> {
          auto reply = co_await srv_.rest(loop_, msg, limit, q, next);
          if (reply) sendTo(*reply, to);
        },
        logThrown(srv_));
  }

  Server::Impl& srv_;
  Loop& loop_;
  udp::socket sock_;
  bool closed_ = false;
  std::optional<Error> failure_;

  std::unique_ptr<std::uint8_t[]> slots_;
  std::unique_ptr<std::uint8_t[]> spill_;
  Bytes big_;
  std::unique_ptr<BatchIO> io_;
  std::array<Received, kBatch> got_{};
  std::vector<Bytes> out_;
  std::array<Reply, kBatch> replies_{};
  Query q_;
};

// One TCP connection: its socket and the deadline that closes it.
struct Conn final : Cancellable {
  Conn(Loop& l, tcp::socket s) : loop(l), sock(std::move(s)), timer(l.io()) { loop.add(this); }
  ~Conn() override { loop.remove(this); }
  void cancel() override {
    asio::error_code ec;
    sock.close(ec);
    timer.cancel();
  }
  Loop& loop;
  tcp::socket sock;
  asio::steady_timer timer;
};

class TCPListener final : public Cancellable {
 public:
  TCPListener(Server::Impl& srv, Loop& loop, tcp::acceptor acc)
      : srv_(srv), loop_(loop), acc_(std::move(acc)), backoff_(loop.io()) {
    loop_.add(this);
  }
  ~TCPListener() override { loop_.remove(this); }
  void start() { accept(); }
  void cancel() override {
    closed_ = true;
    asio::error_code ec;
    acc_.close(ec);
    backoff_.cancel();
  }

 private:
  void accept() {
    acc_.async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (closed_ || !acc_.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: pause briefly rather than spin.
        backoff_.expires_after(std::chrono::milliseconds(50));
        backoff_.async_wait([this](const asio::error_code& e) {
          if (!e && !closed_) accept();
        });
        return;
      }
      try {
        admitConn(std::move(s));
      } catch (...) {
        // Memory ran out for this connection: it is closed; accepting goes on.
      }
      accept();
    });
  }

  void admitConn(tcp::socket s) {
    asio::error_code ec;
    auto peer = s.remote_endpoint(ec);
    Query q;
    if (ec || !admit(srv_, peer.data(), static_cast<socklen_t>(peer.size()), q)) {
      s.close(ec);
      return;
    }
    if (srv_.tcpSlots.load() >= MaxTCPConns) {
      s.close(ec);
      return;
    }
    Place place(srv_.tcpSlots);
    auto c = std::make_shared<Conn>(loop_, std::move(s));
    asio::co_spawn(loop_.io(), serve(c, std::move(q), std::move(place)), logThrown(srv_));
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c, Query proto, [[maybe_unused]] Place place) {
    asio::error_code ec;
    while (!loop_.stopping()) {
      c->timer.expires_after(TCPExchangeTimeout);
      c->timer.async_wait([w = std::weak_ptr(c)](const asio::error_code& e) {
        if (e) return;
        if (auto conn = w.lock()) {
          asio::error_code ignored;
          conn->sock.close(ignored);
        }
      });
      std::uint8_t len[2];
      co_await asio::async_read(c->sock, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::size_t n = (std::size_t{len[0]} << 8) | len[1];
      if (n < wire::HeaderLen) break;
      Bytes msg(n);
      co_await asio::async_read(c->sock, asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Query q;
      q.client = proto.client;
      q.client_ip = proto.client_ip;
      q.client_done = proto.client_done;
      auto reply = co_await srv_.handle(loop_, msg, wire::MaxMessage, q);
      if (!reply || reply->size() > wire::MaxMessage) break;
      std::uint8_t out[2] = {static_cast<std::uint8_t>(reply->size() >> 8),
                             static_cast<std::uint8_t>(reply->size())};
      std::array<asio::const_buffer, 2> bufs = {asio::buffer(out), asio::buffer(*reply)};
      co_await asio::async_write(c->sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      c->timer.cancel();
    }
    c->cancel();
  }

  Server::Impl& srv_;
  Loop& loop_;
  tcp::acceptor acc_;
  asio::steady_timer backoff_;
  bool closed_ = false;
};

struct Bound {
  udp::socket usock;
  tcp::acceptor tsock;
};

// Opens the UDP socket and the TCP listener for one address. With port 0
// the TCP listener takes the port the UDP socket got.
Result<Bound> open(asio::io_context& io, const asio::ip::address& ip, std::uint16_t port,
                   bool anyPort) {
  std::string text = endpointText(ip, port);
  for (int attempt = 0;; ++attempt) {
    udp::socket u(io);
    tcp::acceptor t(io);
    asio::error_code ec;
    udp::endpoint uep(ip, port);
    u.open(uep.protocol(), ec);
    if (ec) return Fail(listenError("udp", text, "socket", ec));
    if (ip.is_v6()) u.set_option(asio::ip::v6_only(true), ec);
    u.bind(uep, ec);
    if (ec) return Fail(listenError("udp", text, "bind", ec));
    u.non_blocking(true, ec);
    std::uint16_t got = u.local_endpoint(ec).port();
    tcp::endpoint tep(ip, got);
    t.open(tep.protocol(), ec);
    if (ec) return Fail(listenError("tcp", text, "socket", ec));
    if (ip.is_v6()) t.set_option(asio::ip::v6_only(true), ec);
#ifndef _WIN32
    // Only lets a restart bind while old connections linger; on Linux it
    // never lets a second listener share the port.
    t.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    t.bind(tep, ec);
    if (!ec) t.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (anyPort && ec == asio::error::address_in_use && attempt < 16) continue;
      return Fail(listenError("tcp", endpointText(ip, got), "bind", ec));
    }
    return Bound{std::move(u), std::move(t)};
  }
}

}  // namespace

Status Server::Serve(std::stop_token stop, std::string_view address,
                     std::function<void(std::string_view bound)> ready) {
  std::string_view host, portText;
  {
    // The strict host:port split of network servers applies to listening too.
    std::string with = withDNSPort(address);
    if (with != address) return Failf("listen {}: missing port in address", address);
    auto colon = address.rfind(':');
    host = address.substr(0, colon);
    portText = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return Failf("listen {}: invalid port", address);
  }
  std::vector<asio::ip::address> ips;
  if (host.empty()) {
    ips = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
  } else {
    asio::error_code ec;
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) return Failf("listen {}: not an IP address", address);
    ips = {ip};
  }

  Loop loop;
  std::vector<std::unique_ptr<UDPListener>> udps;
  std::vector<std::unique_ptr<TCPListener>> tcps;
  std::uint16_t p = static_cast<std::uint16_t>(port);
  std::string boundText;
  for (const auto& ip : ips) {
    auto b = open(loop.io(), ip, p, port == 0 && udps.empty());
    if (!b) return Fail(std::move(b).error());
    asio::error_code ec;
    p = b->usock.local_endpoint(ec).port();
    if (boundText.empty()) boundText = endpointText(ip, p);
    udps.push_back(std::make_unique<UDPListener>(*impl_, loop, std::move(b->usock)));
    tcps.push_back(std::make_unique<TCPListener>(*impl_, loop, std::move(b->tsock)));
  }
  for (auto& u : udps) u->start();
  for (auto& t : tcps) t->start();

  std::stop_callback onStop(stop, [&loop] { asio::post(loop.io(), [&loop] { loop.stop(); }); });
  if (ready) ready(boundText);
  while (true) {
    try {
      loop.io().run();
      break;
    } catch (const std::exception& e) {
      // A handler outside the per-query guards threw: log it and go on
      // serving; the listeners' own state is untouched by it.
      impl_->logf("dns: {}", e.what());
    }
  }
  for (auto& u : udps) {
    if (u->failure() && !stop.stop_requested()) return Fail(*u->failure());
  }
  return Ok();
}

}  // namespace vigrel::dns
