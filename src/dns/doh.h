#pragma once
// The DNS-over-HTTPS client (RFC 8484, POST) for one filtering service. It
// connects only to the service's bootstrap addresses, never to an address
// looked up by name; verifies the certificate for the URL's host against
// the system's roots; and, unless the upstream is marked unpinned, refuses
// a chain without one of the pinned authorities as possible interception.
//
// Exchanges are asynchronous, over HTTP/2 connections the client holds.
// Started from a server loop (ExchangeOn) they run on that loop's thread;
// started with Exchange they run on a thread of the client's own, and the
// completion runs there. A service that offers no HTTP/2 is asked over
// HTTP/1.1 through the HTTPS engine (net/https_engine.h), whose thread then
// completes. Never destroy a client from inside one of its own completions,
// nor while a server loop that used it still runs. Destroying it completes
// the exchanges still pending with an error.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dns/exchanger.h"
#include "trust/pins.h"

namespace vigrel::dns {

// The registrable domain of the first default upstream's host; the hosts
// file repair removes every entry under it.
inline constexpr std::string_view UpstreamDomain = "cloudflare-dns.com";

// The services used when the agent configures none, in order.
const std::vector<Upstream>& DefaultUpstreams();

// Test hooks: never a switch that turns pinning off, only additions.
struct DoHOptions {
  // PEM file of further roots to trust besides the system's.
  std::string extra_ca_file;
  // Pins accepted besides the built-in upstream pins.
  std::vector<std::string> extra_pins;
  // Socket mark of every connection (core/socket_mark.h); 0: none.
  std::uint32_t socket_mark = 0;
};

// Figures about the client's connections, for tests and diagnostics.
struct DoHStats {
  std::uint64_t dials = 0;    // connections started
  std::string last_address;   // address of the last answered exchange
  std::string last_protocol;  // "HTTP/2" or "HTTP/1.1"
};

class DoH final : public Exchanger {
 public:
  // Fails with "invalid upstream %q" when url does not parse, is not https,
  // or addrs is empty or holds something other than IP addresses.
  // on_pin_failure receives the server name on the engine thread.
  static Result<std::unique_ptr<DoH>> Create(std::string_view url, std::vector<std::string> addrs, bool no_pin,
                                             trust::PinFailureFn on_pin_failure, DoHOptions options = {});
  ~DoH() override;

  // POSTs query; done gets the answer, or "<url>: status N",
  // "<url>: short response", or the transport error (a pin refusal wraps
  // trust::ErrNotPinned). At most 5 seconds in all.
  void Exchange(Bytes query, ExchangeDone done) override;
  void ExchangeOn(Loop& loop, Bytes query, ExchangeDone done) override;
  // Closes idle connections so the next exchange dials afresh.
  void Reset() override;
  std::string Name() const override;

  DoHStats Stats() const;

  struct Impl;

 private:
  explicit DoH(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<Exchanger>> NewDoH(std::string_view url, std::vector<std::string> addrs, bool no_pin,
                                          trust::PinFailureFn on_pin_failure, DoHOptions options = {});
Result<std::unique_ptr<Exchanger>> NewDoH(const Upstream& upstream, trust::PinFailureFn on_pin_failure,
                                          DoHOptions options = {});

}  // namespace vigrel::dns
