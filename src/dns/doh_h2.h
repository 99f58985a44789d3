#pragma once
// The DNS-over-HTTPS exchange over HTTP/2 connections the client holds
// itself (dns internal). Connections live on the event loop of whoever
// asks: a server loop's queries are written, read and completed on that
// loop's own thread, many streams to a connection, every frame of a loop
// turn in one write. Nothing per query crosses a thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "dns/exchanger.h"

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace vigrel::dns {

class Loop;

struct H2Target {
  std::string url;        // as configured, for error texts
  std::string host;       // TLS name; without brackets
  std::string authority;  // host[:port] as the request names it
  std::string path;       // path and query
  std::uint16_t port = 443;
  std::vector<std::string> addrs;  // bootstrap addresses, plain IP texts
  std::uint32_t socket_mark = 0;
};

class H2Client {
 public:
  // Connections beyond this many (over all loops) are not opened, except a
  // loop's first: a loop never waits on another loop's connections.
  static constexpr int kMaxConnections = 4;
  static constexpr int kMaxStreams = 1000;  // per connection; the server's SETTINGS may lower it

  struct Hooks {
    // Counts every connection started (shared with the fallback path).
    std::atomic<std::uint64_t>* dials = nullptr;
    // An exchange was answered with a status over a connection to addr.
    std::function<void(const std::string& addr)> answered;
    // The server offered no HTTP/2: the exchange goes this way instead.
    std::function<void(Bytes query, ExchangeDone done)> http1;
  };

  // ctx verifies the server (roots, host, pins) and offers h2 and
  // http/1.1; it outlives the client.
  H2Client(H2Target target, asio::ssl::context& ctx, Hooks hooks);
  // Every loop that used the client has ended before.
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Loop thread. done runs later on that thread (or the http1 hook's).
  void Exchange(Loop& loop, Bytes query, ExchangeDone done);
  // Any thread: connections made before are used for nothing new and
  // closed once idle; the next exchange dials afresh.
  void Reset();
  // Whether the last dial found a server without HTTP/2 (until Reset).
  bool Http1Only() const { return http1_only_.load(std::memory_order_relaxed); }

  struct LoopConns;
  struct Conn;
  struct Ex;

 private:
  friend struct LoopConns;
  friend struct Conn;
  std::shared_ptr<LoopConns> conns(Loop& loop);

  const H2Target target_;
  asio::ssl::context& ctx_;
  const Hooks hooks_;
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> http1_only_{false};
  std::mutex mu_;
  std::unordered_map<const Loop*, std::shared_ptr<LoopConns>> loops_;  // guarded by mu_
};

}  // namespace vigrel::dns
