#pragma once
// A whole HTTP(S) request on an engine: the threat lookups' form (a small
// JSON POST to the account service). Nothing blocks: done runs once, on the
// engine thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/https_engine.h"
#include "net/roots.h"
#include "trust/pins.h"

namespace vigrel::net {

// How requests reach and verify their server. Shared by every request that
// uses it; read-only once built.
struct RequestTLS {
  // Checked after the chain and the host name verified; null: no pin check.
  std::shared_ptr<const trust::PinVerifier> pins;
  // The trusted roots; null: the system's, read for this request alone.
  std::shared_ptr<RootStore> roots;
  // Fixed answers for name resolution, "host:port:address" (test seam).
  std::vector<std::string> resolve;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the body kept; the transfer ends once more have arrived.
  std::size_t max_body = std::size_t{4} << 20;
  // The whole request, connecting and redirects included.
  std::chrono::milliseconds timeout{5000};
};

struct Response {
  int status = 0;
  std::string body;
  // More than max_body bytes were offered; body holds the first max_body.
  bool truncated = false;
};

using ResponseDone = std::function<void(Result<Response>)>;

// Transport errors read "Post \"url\": reason"; a pin refusal wraps
// trust::ErrNotPinned; an engine that shuts down first gives "client closed".
void Send(HttpsEngine& engine, Request req, std::shared_ptr<const RequestTLS> tls, ResponseDone done);

}  // namespace vigrel::net
