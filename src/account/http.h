#pragma once
// The synchronous HTTPS client under the account and threat clients
// (libcurl easy): TLS 1.2 or newer, at most 10 redirects (Authorization is
// never carried to another host), an optional certificate pin check run
// after the chain and the host name have verified, a total time limit or a
// no-progress limit, and a cap on how much of a body is read.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vigrel::account {

struct HTTPOptions {
  // When set, one certificate of the verified chain must have one of these
  // SPKI hashes; otherwise on_pin_failure hears the server name and the
  // request fails with ErrNotPinned.
  bool pin = false;
  std::vector<std::string> pins;
  std::function<void(const std::string& server)> on_pin_failure;
  // Whole request, redirects and body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // Fails a transfer that receives nothing for this long; zero means none.
  std::chrono::milliseconds stall_timeout{0};
  // Test seams: trust anchors in place of the system's, and fixed answers
  // for name resolution ("host:port:address", curl's form).
  std::string ca_file;
  std::vector<std::string> resolve;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the body kept; reading stops once more have arrived.
  std::size_t max_body = std::size_t{4} << 20;
  // When set, receives the body in pieces instead of HTTPResponse::body
  // (still bounded by max_body), with the status of the response they
  // belong to; returning false ends the transfer early (HTTPResponse::stopped).
  std::function<bool(int status, std::string_view chunk)> sink;
  // In place of the client's limits for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::stop_token stop;
};

struct HTTPResponse {
  int status = 0;
  // Headers of the final response (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // More than max_body bytes were offered; body holds the first max_body.
  bool truncated = false;
  // The sink asked to stop.
  bool stopped = false;

  // The first value of a header, names compared ignoring case.
  std::string_view Header(std::string_view name) const;
};

// Takes one received header line into resp: a status line ("HTTP/...")
// starts a new response, "Name: value" adds a header, anything else is
// ignored.
void ReadHeaderLine(std::string_view line, HTTPResponse& resp);

class HTTPClient {
 public:
  explicit HTTPClient(HTTPOptions opts = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One request; the connection is kept for the next one. Transport errors
  // read "Get \"url\": reason"; a pin refusal wraps ErrNotPinned. Calls on
  // one client are serialised.
  Result<HTTPResponse> Do(const HTTPRequest& req);

  const HTTPOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vigrel::account
