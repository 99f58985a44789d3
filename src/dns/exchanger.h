#pragma once
// An upstream the resolver can send a query to: the encrypted DNS clients
// and test doubles implement it. Exchange never blocks the caller: the
// completion runs exactly once, on the exchanger's own thread (the server
// posts it back to its executor).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vigrel::dns {

class Loop;  // a server's event loop (dns internal)

using Bytes = std::vector<std::uint8_t>;
using ExchangeDone = std::function<void(Result<Bytes>)>;

class Exchanger {
 public:
  virtual ~Exchanger() = default;
  virtual void Exchange(Bytes query, ExchangeDone done) = 0;
  // The same, started on a server loop's own thread. An exchanger that can
  // run on that loop does so (done then runs on it too); the others go
  // through Exchange.
  virtual void ExchangeOn(Loop& loop, Bytes query, ExchangeDone done) {
    (void)loop;
    Exchange(std::move(query), std::move(done));
  }
  // Closes idle connections so the next exchange dials afresh.
  virtual void Reset() = 0;
  // A short name for log lines (the URL for encrypted upstreams).
  virtual std::string Name() const = 0;
};

// One encrypted DNS service: URL, bootstrap addresses, pinning switch.
struct Upstream {
  std::string url;
  std::vector<std::string> addrs;
  bool no_pin = false;
};

}  // namespace vigrel::dns
