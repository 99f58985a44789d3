/*
 * Converts status, history entries and reports to and from JSON and answers the local HTTP
 * requests that carry them. Serve copies each httplib request into a plain Request, hands it to
 * Handler::Handle and copies the Response back, so the access checks and the routing do not depend
 * on the server library. Handle gets its live data from the Source it was given and returns the
 * page and the rules from built-in bytes. Client::Get is the calling side of the same API.
 */
#include "localapi/localapi.h"

#include <httplib.h>

#include <system_error>
#include <thread>

#include "core/build.h"
#include "core/http_status.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "localapi/server.h"

extern const unsigned char vigrel_embed_status_page[];
extern const std::size_t vigrel_embed_status_page_size;

namespace vigrel::localapi {
namespace {

constexpr std::size_t kReportLimit = 8192;
constexpr std::size_t kNoteLimit = 1000;
// Starting from 'none', the page gets just what is listed: scripts inline or from this server,
// inline styles, connections back to this server and data: images. No other page may frame it.
constexpr const char* kPageCSP =
    "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; frame-ancestors 'none'";

Response textError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

// Appends the content type rather than replacing one, so call it once per response; headers set
// earlier stay.
void writeJSON(Response& r, int status, const Json& v) {
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = EncodeJSON(v) + "\n";
}

// Searches from the right because an IPv6 address has colons of its own: "[::1]:47110" gives
// "47110". Without a colon the port is empty.
std::string portOf(std::string_view address) {
  auto p = address.rfind(':');
  if (p == std::string_view::npos) return "";
  return std::string(address.substr(p + 1));
}

// The map lookup is exact, so name must be given in lower case, as Serve stores it.
std::string header(const Request& req, const std::string& name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

// Cuts s to at most n bytes without splitting a UTF-8 character.
std::string cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte to be dropped. If it is a continuation byte, the cut falls inside a
  // character, so end moves back to that character's lead byte. For "aé" (61 C3 A9) and n = 2,
  // s[2] is A9, end becomes 1 and "a" remains. The early return above keeps s[end] in range.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Json ToJson(const StatusInfo& s) {
  Json j = Json::object();
  j["protected"] = s.protected_;
  j["detail"] = s.detail;
  j["service"] = s.service;
  j["version"] = s.version;
  j["rulesVersion"] = s.rules_version;
  j["rulesSha256"] = s.rules_sha256;
  j["account"] = s.account;
  if (!s.device_name.empty()) j["deviceName"] = s.device_name;
  j["settings"] = rules::ToJson(s.settings);
  j["blocksToday"] = s.blocks_today;
  return j;
}

Json ToJson(const Entry& e) {
  Json j = Json::object();
  j["at"] = FormatRFC3339(e.at);
  j["host"] = e.host;
  j["category"] = e.category;
  j["reason"] = e.reason;
  j["sentAs"] = e.sent_as;
  if (!e.delivery.empty()) j["delivery"] = e.delivery;
  return j;
}

Json ToJson(const Report& r) {
  Json j = Json::object();
  j["kind"] = r.kind;
  if (!r.host.empty()) j["host"] = r.host;
  if (!r.category.empty()) j["category"] = r.category;
  j["note"] = r.note;
  j["includeHost"] = r.include_host;
  return j;
}

// Reading is lenient: a field that cannot be read does not stop the ones after it, and the caller
// is not told.
StatusInfo StatusFromJson(const Json& j) {
  StatusInfo s;
  (void)ReadBool(j, "protected", s.protected_);
  (void)ReadString(j, "detail", s.detail);
  (void)ReadString(j, "service", s.service);
  (void)ReadString(j, "version", s.version);
  (void)ReadString(j, "rulesVersion", s.rules_version);
  (void)ReadString(j, "rulesSha256", s.rules_sha256);
  (void)ReadString(j, "account", s.account);
  (void)ReadString(j, "deviceName", s.device_name);
  if (const Json* st = Field(j, "settings")) (void)rules::FromJson(*st, s.settings);
  (void)ReadInt(j, "blocksToday", s.blocks_today);
  return s;
}

Entry EntryFromJson(const Json& j) {
  Entry e;
  std::string at;
  (void)ReadString(j, "at", at);
  // A missing or malformed time leaves e.at at its zero value instead of failing the entry.
  if (auto t = ParseRFC3339(at)) e.at = *t;
  (void)ReadString(j, "host", e.host);
  (void)ReadString(j, "category", e.category);
  (void)ReadString(j, "reason", e.reason);
  (void)ReadString(j, "sentAs", e.sent_as);
  (void)ReadString(j, "delivery", e.delivery);
  return e;
}

// Strict, unlike the two readers above: the first field that fails ends the decoding. Fields read
// before it are already in out, so out must not be used after an error.
vigrel::Status FromJson(const Json& j, Report& out) {
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into report", j.type_name());
  if (auto st = ReadString(j, "kind", out.kind); !st) return st;
  if (auto st = ReadString(j, "host", out.host); !st) return st;
  if (auto st = ReadString(j, "category", out.category); !st) return st;
  if (auto st = ReadString(j, "note", out.note); !st) return st;
  if (auto st = ReadBool(j, "includeHost", out.include_host); !st) return st;
  return Ok();
}

std::string_view Page() {
  return {reinterpret_cast<const char*>(vigrel_embed_status_page), vigrel_embed_status_page_size};
}

// Keeps a reference to source, which must outlive the handler.
Handler::Handler(Source& source, std::string_view address) : source_(source), port_(portOf(address)) {}

// The checks run in the order Host, Origin, local header, and all come before routing, so a
// refused request never reaches source_. Host must match exactly, port included: with port 47110,
// "localhost:47110" passes and plain "localhost" gets 403. A web site whose name resolves to the
// loopback address still sends its own name as Host and is turned away here.
Response Handler::Handle(const Request& req) const {
  const std::string allowed[] = {"127.0.0.1:" + port_, "localhost:" + port_, "[::1]:" + port_};
  auto isAllowed = [&](std::string_view v) {
    for (const auto& a : allowed) {
      if (v == a) return true;
    }
    return false;
  };
  if (!isAllowed(header(req, "host"))) return textError(403, "forbidden");
  // A request without an Origin, such as one from the command line, goes on. One with "null" or an
  // https origin lacks the prefix and is refused.
  if (req.headers.count("origin")) {
    std::string_view origin = req.headers.at("origin");
    if (HasPrefix(origin, "http://")) {
      origin.remove_prefix(7);
    } else {
      return textError(403, "forbidden");
    }
    if (!isAllowed(origin)) return textError(403, "forbidden");
  }
  const bool isGet = req.method == "GET" || req.method == "HEAD";
  // Browsers let a page send a custom header to another origin only after a preflight is approved.
  // The preflight is an OPTIONS request that does not carry the header itself, so it ends here
  // with 403.
  if (!isGet && header(req, "x-vigrel-local") != "1") return textError(403, "forbidden");

  Response r;
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  auto notAllowed = [&](std::string allow) {
    Response e = textError(405, "Method Not Allowed");
    // textError starts a fresh response without the headers already put in r, so the cache rule is
    // added again.
    e.headers.insert(e.headers.begin(), {"Cache-Control", "no-store"});
    e.headers.emplace_back("Allow", std::move(allow));
    return e;
  };
  const std::string& path = req.path;
  if (path == "/" || path == "/api/status" || path == "/api/history" || path == "/api/rules") {
    if (!isGet) return notAllowed("GET, HEAD");
    if (path == "/") {
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      r.headers.emplace_back("Content-Security-Policy", kPageCSP);
      r.body = std::string(Page());
    } else if (path == "/api/status") {
      writeJSON(r, 200, ToJson(source_.GetStatus()));
    } else if (path == "/api/history") {
      Json list = Json::array();
      auto entries = source_.History(200);
      // Holds the limit even if the source returns more than it was asked for; the first 200 stay.
      if (entries.size() > 200) entries.resize(200);
      for (const auto& e : entries) list.push_back(ToJson(e));
      writeJSON(r, 200, list);
    } else {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = std::string(EmbeddedRules());
    }
    // HEAD runs the whole GET branch for its status and headers, and loses just the body.
    if (req.method == "HEAD") r.body.clear();
    return r;
  }
  if (path == "/api/report") {
    if (req.method != "POST") return notAllowed("POST");
    auto bad = [&](std::string_view msg) {
      writeJSON(r, 400, Json{{"ok", false}, {"error", msg}});
      return r;
    };
    std::string_view body(req.body);
    // One JSON value within the first 8192 bytes; a longer document fails to decode.
    auto doc = ParseJSONPrefix(body.substr(0, kReportLimit));
    Report rep;
    if (!doc || !FromJson(*doc, rep)) return bad("invalid request");
    // Trimming comes first so that outer blanks do not use up the limit, and so that a note of
    // blanks alone counts as empty in the check below.
    rep.note = cutUTF8(TrimSpace(rep.note), kNoteLimit);
    if (rep.kind != "appeal" && rep.kind != "problem") return bad("kind must be appeal or problem");
    if (rep.kind == "problem" && rep.note.empty()) return bad("Describe the problem first.");
    auto msg = source_.SendReport(rep);
    if (!msg) {
      // A report the source could not send is still answered with 200; the page has to look at
      // "ok". Status 400 is kept for requests that are themselves wrong.
      writeJSON(r, 200, Json{{"ok", false}, {"error", msg.error().message()}});
    } else {
      writeJSON(r, 200, Json{{"ok", true}, {"message", *msg}});
    }
    return r;
  }
  Response nf = textError(404, "404 page not found");
  nf.headers.insert(nf.headers.begin(), {"Cache-Control", "no-store"});
  return nf;
}

vigrel::Status Serve(std::stop_token stop, std::string_view address, Source& source,
                     std::function<void(int)> bound) {
  std::string addr(address);
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  // Brackets belong to the address text, not to the host: "[::1]:80" gives host "::1" and port 80.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::int64_t port = 0;
  if (!ParseInt(addr.substr(colon + 1), port) || port < 0 || port > 65535) {
    return Failf("listen tcp {}: invalid port", addr);
  }
  // The gate needs the real port, also when the caller asked for port 0.
  std::unique_ptr<Handler> handler;
  // Every method and path goes through the one handler, after the server
  // has read the body (its pre-routing hook runs before that).
  auto handle = [&](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.body = hreq.body;
    // When a header is repeated, the last one seen is the one Handle gets.
    for (const auto& [k, v] : hreq.headers) req.headers[ToLower(k)] = v;
    Response resp = handler->Handle(req);
    hres.status = resp.status;
    std::string ctype = "text/plain";
    for (const auto& [k, v] : resp.headers) {
      // set_content sets the content type itself, so that header is held back from set_header.
      if (EqualFold(k, "Content-Type")) {
        ctype = v;
      } else {
        hres.set_header(k, v);
      }
    }
    hres.set_content(resp.body, ctype);
  };
  // handle dereferences handler, so this has to run before the first request is answered. The
  // lambdas refer to locals of Serve, so no request may still be running when it returns. The
  // rebuilt address has no brackets, which does no harm as Handler takes just what follows the
  // last colon.
  auto routes = [&](httplib::Server& srv, int actual) {
    handler = std::make_unique<Handler>(source, host + ":" + std::to_string(actual));
    const std::string any = ".*";
    srv.Get(any, handle);  // HEAD is served by the GET handler
    srv.Post(any, handle);
    srv.Put(any, handle);
    srv.Patch(any, handle);
    srv.Delete(any, handle);
    srv.Options(any, handle);
  };
  auto st = ServeHTTP(stop, host, static_cast<int>(port), routes, bound);
  if (!st) {
    // The code goes along so that the agent's status can say what happened.
    if (const auto* code = As<std::error_code>(st.error())) {
      return Fail(WithDetail(Errorf("listen tcp {}: bind: {}", addr, st.error()), *code));
    }
    // Port 0 asks the system for a free port, so "already in use" would mislead here.
    if (port == 0) return Failf("listen tcp {}: cannot bind", addr);
    return Failf("listen tcp {}: address already in use or unavailable", addr);
  }
  return Ok();
}

Result<Json> Client::Get(std::string_view path) const {
  std::string addr = address_.empty() ? std::string(kDefaultAddress) : address_;
  httplib::Client cli("http://" + addr);
  cli.set_connection_timeout(3, 0);
  cli.set_read_timeout(3, 0);
  cli.set_write_timeout(3, 0);
  auto res = cli.Get(std::string(path));
  if (!res) return Failf("Get \"http://{}{}\": {}", addr, path, httplib::to_string(res.error()));
  if (res->status != 200) {
    return Failf("{} {}", res->status, StatusText(res->status));
  }
  return ParseJSON(res->body);
}

}  // namespace vigrel::localapi
