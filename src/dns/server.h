#pragma once
// The DNS server every lookup on the device (or, in router mode, on the
// home network) goes through. It answers the health-check name itself,
// asks for a verdict on every name, answers blocked names with a
// synthesized reply, rewrites SafeSearch names, sends private names to the
// network's own DNS and forwards the rest over encrypted DNS with a cache
// and a fallback. Its owner plugs behaviour in through the callback fields.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/network.h"
#include "dns/exchanger.h"
#include "dns/ip.h"
#include "dns/names.h"
#include "records/block.h"
#include "rules/rules.h"

namespace vigrel::dns {

// The network's own DNS servers and search domains (core/network.h).
using vigrel::Network;

// A Block (records/block.h) records one blocked or flagged lookup.
using records::Block;
inline constexpr std::string_view ActionFlagged = "flagged";

// The decision for one host: the verdict and the profile it was made with
// (null means the empty default profile). Profiles are shared, not copied,
// because this runs for every query.
struct Decision {
  rules::Verdict verdict;
  std::shared_ptr<const rules::Profile> profile;
};

// Handed to Hooks::decide: a decision that cannot be made at once is
// deferred by calling Defer(), returning nullopt, and later calling the
// returned function exactly once (from any thread).
class DecideLater {
 public:
  virtual ~DecideLater() = default;
  virtual std::function<void(Decision)> Defer() = 0;
};

// What the owner does with every query. Given to New and fixed for the
// server's life: nothing assigns or wraps them afterwards. They run on the
// listener threads, concurrently, and must not block for long (a decision
// that waits on the network is deferred through DecideLater).
//
// For one query, in this order: the health name is answered before any
// hook; decide; on_block for a blocked or flagged lookup; on_allow for an
// allowed one; then the SafeSearch target or the answer from the cache, the
// network's DNS (network) or upstream, whose addresses go to on_answer.
// A blocked lookup's answer is never passed to on_answer.
struct Hooks {
  // The decision for a normalised host, now or later. Required.
  std::function<std::optional<Decision>(std::string_view host, DecideLater& later)> decide;
  // Every blocked or flagged lookup.
  std::function<void(const Block&)> on_block;
  // Every allowed host.
  std::function<void(std::string_view host)> on_allow;
  // The network's own DNS; unset (or null) means none.
  std::function<std::shared_ptr<const dns::Network>()> network;
  // The addresses of every answer passed on to a client.
  std::function<void(std::string_view host, std::span<const IPAddr> addrs)> on_answer;
  // Which clients may use the server; unset means every client.
  std::function<bool(const IPAddr& client)> allow_client;
  // At most once per 600 s: an upstream's certificate failed pinning.
  std::function<void(std::string_view server_name)> on_pin_failure;
};

// A decision with fixed settings and their default profile, made at once
// (tools, benchmarks and tests).
std::function<std::optional<Decision>(std::string_view, DecideLater&)> ClassifyWith(
    std::shared_ptr<const rules::Settings> settings);

// Builds the exchanger for one upstream; the notifier is the server's
// rate-limited pin-failure notice.
using PinNotifier = std::function<void(std::string_view server_name)>;
using ExchangerFactory =
    std::function<Result<std::shared_ptr<Exchanger>>(const Upstream&, PinNotifier)>;

struct ServerOptions {
  // Times, expiries and rate limits; the system clock when null.
  const Clock* clock = nullptr;
  // One exchanger per upstream; the encrypted DNS client when unset.
  ExchangerFactory make_exchanger;
  // Socket mark of the plain DNS sent to the network's servers and of the
  // default encrypted client's connections (core/socket_mark.h); 0: none.
  std::uint32_t socket_mark = 0;
};

class Server;

// A server with a cache of 5000 answers, limits of 256 UDP messages and
// 64 TCP connections at once, and one exchanger per upstream (an empty
// list means the default upstreams). The first upstream that cannot be
// built, or hooks without a decision, fail New.
Result<std::unique_ptr<Server>> New(std::vector<Upstream> upstreams, Hooks hooks,
                                    const ServerOptions& options = {});

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers DNS on UDP and TCP at address ("127.0.0.1:53", "[::1]:53",
  // "0.0.0.0:53", "[::]:53"; an empty host means both 0.0.0.0 and [::]) until
  // stop is requested. IPv6 sockets are IPv6-only and no socket shares its
  // port. Port 0 picks one free port for both. ready, when given, is called
  // with the bound address once both listeners are up. Returns a listening
  // error, or nothing after stop.
  Status Serve(std::stop_token stop, std::string_view address,
               std::function<void(std::string_view bound)> ready = {});

  std::uint64_t Served() const noexcept;
  bool Degraded() const noexcept;
  bool Captive() const noexcept;
  void ClearCache();
  // A non-empty list sends every lookup not answered from the cache to
  // these servers only; an empty list ends that and empties the cache.
  void SetCaptive(std::vector<std::string> servers);
  struct Health {
    WallTime last_ok{};  // zero when no upstream ever answered
    std::int64_t fails = 0;  // consecutive failed attempts
  };
  Health UpstreamHealth() const noexcept;
  // One lookup of ProbeName over the encrypted upstreams only.
  Status ProbeUpstream();

  // Handles one message as a listener would (limit: the largest reply;
  // client: the client label) and waits for the reply. For tools and tests.
  std::optional<Bytes> Handle(std::span<const std::uint8_t> msg, std::size_t limit,
                              std::string_view client = {});

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> New(std::vector<Upstream>, Hooks, const ServerOptions&);
  Server();
  std::unique_ptr<Impl> impl_;
};

// The AllowClient of router mode: loopback, private, link-local unicast and
// shared-address-space (100.64.0.0/10) clients.
bool PrivateClient(const IPAddr& addr);

}  // namespace vigrel::dns
