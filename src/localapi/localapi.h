#pragma once
// The local status API and page on the loopback address. It answers only
// requests whose Host is the loopback address with its own port and whose
// Origin, when given, is the page's own; every non-GET carries
// "X-Vigrel-Local: 1". It serves whatever status source it is given.
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "rules/rules.h"

namespace vigrel::localapi {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:47110";

struct StatusInfo {
  bool protected_ = false;
  std::string detail;
  std::string service;
  std::string version;
  std::string rules_version;
  std::string rules_sha256;
  std::string account;  // "connected", "not connected" or "local-only"
  std::string device_name;
  rules::Settings settings;
  std::int64_t blocks_today = 0;
};

struct Entry {
  WallTime at{};
  std::string host;
  std::string category;
  std::string reason;
  std::string sent_as;  // "host", "hashed:<hash>" or "none"
  // What became of what was to be sent: "sent", "waiting" (not yet
  // acknowledged by the account), "rejected" (refused for good, dropped),
  // "unsent" (dropped before it could be sent); empty when nothing was to
  // be sent, or for records of older builds that did not keep it.
  std::string delivery = {};
};

struct Report {
  std::string kind;  // "appeal" or "problem"
  std::string host;
  std::string category;
  std::string note;
  bool include_host = false;
};

Json ToJson(const StatusInfo& s);
Json ToJson(const Entry& e);
Json ToJson(const Report& r);
StatusInfo StatusFromJson(const Json& j);
Entry EntryFromJson(const Json& j);
vigrel::Status FromJson(const Json& j, Report& out);

// What the page shows; implemented by the agent. Called concurrently.
class Source {
 public:
  virtual ~Source() = default;
  virtual StatusInfo GetStatus() = 0;
  virtual std::vector<Entry> History(int n) = 0;
  virtual Result<std::string> SendReport(const Report& r) = 0;
};

// A request and answer in the server-independent form the handler works on.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// The request handler; only the port of address is used.
class Handler {
 public:
  Handler(Source& source, std::string_view address);
  Response Handle(const Request& req) const;

 private:
  Source& source_;
  std::string port_;
};

// Listens on address and serves until stop is requested (graceful, 2 s).
// Returns the listening error, or nothing after a normal shutdown. When
// bound is given it receives the actual port once listening (port 0 tests).
vigrel::Status Serve(std::stop_token stop, std::string_view address, Source& source,
                     std::function<void(int)> bound = {});

// GET from the local API (used by the command line).
class Client {
 public:
  explicit Client(std::string address = {}) : address_(std::move(address)) {}
  Result<Json> Get(std::string_view path) const;

 private:
  std::string address_;
};

// The page document as built in.
std::string_view Page();

}  // namespace vigrel::localapi
