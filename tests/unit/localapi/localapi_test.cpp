/*
 * Tests the local HTTP API at three depths: a handler called directly with request values, a real
 * server on loopback, and the check that decides when raw bytes form a request ready for a worker.
 * A fake source stands behind the handler and server, giving fixed answers and recording reports,
 * so tests can see what got past the request checks. In the loopback test the server runs on its
 * own thread; the client waits for its port, and the thread is stopped and joined before the
 * source goes away.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/build.h"
#include "core/json.h"
#include "localapi/localapi.h"
#include "localapi/server.h"

using namespace vigrel;
using namespace vigrel::localapi;

namespace {

class FakeSource : public Source {
 public:
  localapi::StatusInfo GetStatus() override {
    localapi::StatusInfo s;
    s.protected_ = true;
    s.detail = "All good.";
    s.account = "connected";
    s.version = "0.2.0+test";
    return s;
  }
  // Returns more than was asked for, up to 250, so that the limit has to be kept by the handler:
  // for n = 200 it gives 210 entries.
  std::vector<Entry> History(int n) override {
    std::vector<Entry> out;
    for (int i = 0; i < 250 && i < n + 10; ++i) out.push_back(Entry{WallTime{}, "h" + std::to_string(i), "adult", "r", "host"});
    return out;
  }
  Result<std::string> SendReport(const Report& r) override {
    // The server may call this from another thread than the test's.
    std::lock_guard l(mu);
    reports.push_back(r);
    // The report is recorded before the failure, so a failed one still counts as having reached
    // the source.
    if (r.host == "fail.example") return Fail(Error("account unreachable"));
    return std::string("Sent.");
  }
  std::mutex mu;
  std::vector<Report> reports;
};

// Adds a valid host unless the caller names one. An explicit empty host is kept, which makes the
// "no host" case possible. Header names must be given in lower case, as the map compares them
// exactly.
Request req(std::string method, std::string path, std::map<std::string, std::string> headers = {},
            std::string body = "") {
  if (!headers.count("host")) headers["host"] = "127.0.0.1:47110";
  return Request{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

TEST(LocalAPI, RequestGate) {
  FakeSource src;
  Handler h(src, "127.0.0.1:47110");
  struct Case {
    const char* name;
    Request r;
    int want;
  } cases[] = {
      {"loopback host", req("GET", "/api/status"), 200},
      {"localhost host", req("GET", "/api/status", {{"host", "localhost:47110"}}), 200},
      {"ipv6 host", req("GET", "/api/status", {{"host", "[::1]:47110"}}), 200},
      {"network address", req("GET", "/api/status", {{"host", "192.168.1.10:47110"}}), 403},
      {"other port", req("GET", "/api/status", {{"host", "127.0.0.1:8080"}}), 403},
      {"no host", req("GET", "/api/status", {{"host", ""}}), 403},
      {"own origin", req("GET", "/api/status", {{"origin", "http://127.0.0.1:47110"}}), 200},
      {"foreign origin", req("GET", "/api/status", {{"origin", "http://evil.example"}}), 403},
      {"https origin", req("GET", "/api/status", {{"origin", "https://127.0.0.1:47110"}}), 403},
      {"post without header", req("POST", "/api/report", {}, R"({"kind":"problem","note":"x"})"), 403},
      {"post wrong header", req("POST", "/api/report", {{"x-vigrel-local", "true"}}, "{}"), 403},
      {"trailing slash", req("GET", "/api/status/"), 404},
      {"index.html", req("GET", "/index.html"), 404},
      {"post to page", req("POST", "/", {{"x-vigrel-local", "1"}}), 405},
      {"get report", req("GET", "/api/report"), 405},
      {"head page", req("HEAD", "/"), 200},
  };
  for (const auto& c : cases) {
    Response r = h.Handle(c.r);
    EXPECT_EQ(r.status, c.want) << c.name;
    // The refusals share one body, so the caller does not learn which check failed.
    if (c.want == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.name;
    }
    if (c.want == 200) {
      EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
  // With the header set the request passes the gate, so the method is what gets refused, and the
  // reply names the allowed ones.
  EXPECT_EQ(h.Handle(req("POST", "/", {{"x-vigrel-local", "1"}})).Header("Allow"), "GET, HEAD");
  EXPECT_TRUE(src.reports.empty());  // refused requests never reach the source
}

TEST(LocalAPI, RoutesAnswer) {
  FakeSource src;
  Handler h(src, "127.0.0.1:47110");
  Response page = h.Handle(req("GET", "/"));
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Lumivale Vigrel</title>"), std::string::npos);
  EXPECT_TRUE(h.Handle(req("HEAD", "/")).body.empty());

  Response rules = h.Handle(req("GET", "/api/rules"));
  // The rules are served byte for byte, not parsed and written again.
  EXPECT_EQ(rules.body, std::string(EmbeddedRules()));
  EXPECT_EQ(rules.Header("Content-Type"), "application/json");

  Response status = h.Handle(req("GET", "/api/status"));
  ASSERT_EQ(status.body.back(), '\n');
  auto js = ParseJSON(status.body);
  ASSERT_TRUE(js);
  // This depends on JSON keeping insertion order; sorted keys would put "account" first.
  EXPECT_EQ(js->begin().key(), "protected");
  EXPECT_FALSE(js->contains("deviceName"));  // left out when empty

  auto hist = ParseJSON(h.Handle(req("GET", "/api/history")).body);
  ASSERT_TRUE(hist);
  // The source offers more than 200 entries, and the handler cuts the list.
  EXPECT_EQ(hist->size(), 200u);
}

TEST(LocalAPI, Reports) {
  FakeSource src;
  Handler h(src, "127.0.0.1:47110");
  // Sends a body through the gate and returns status and parsed reply. A reply that is not JSON
  // becomes null instead of ending the test.
  auto post = [&](const std::string& body) {
    Response r = h.Handle(req("POST", "/api/report", {{"x-vigrel-local", "1"}}, body));
    return std::make_pair(r.status, ParseJSON(r.body).value_or(Json()));
  };
  // The note is trimmed before it is checked, so spaces alone count as no description.
  auto [s1, j1] = post(R"({"kind":"problem","note":"   "})");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(j1["error"], "Describe the problem first.");
  auto [s2, j2] = post(R"({"kind":"praise","note":"x"})");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(j2["error"], "kind must be appeal or problem");
  // An oversized body is refused whole, with the same message as malformed input, and not
  // shortened.
  std::string big = R"({"kind":"problem","note":")" + std::string(9000, 'a') + "\"}";
  auto [s3, j3] = post(big);
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(j3["error"], "invalid request");
  EXPECT_EQ(post("not json").first, 400);

  // A 1500-character note arrives cut to 1000 bytes, never inside a character.
  std::string note(999, 'n');
  // Each added character takes two bytes in UTF-8, so byte 1000 is the first half of one and the
  // cut falls back to 999. The two leading spaces in the request are trimmed first, or fewer than
  // 999 letters would remain.
  note += "\u00e9\u00e9\u00e9";
  auto [s4, j4] = post(R"({"kind":"appeal","host":"a.example","category":"adult","note":"  )" + note + "\"}");
  EXPECT_EQ(s4, 200);
  EXPECT_EQ(j4["ok"], true);
  EXPECT_EQ(j4["message"], "Sent.");
  // The rejected requests before this one never reached the source.
  ASSERT_EQ(src.reports.size(), 1u);
  EXPECT_EQ(src.reports[0].note, std::string(999, 'n'));
  // An appeal may have an empty note, unlike a problem. A failure in the source is still status
  // 200; "ok" and "error" carry the outcome.
  auto [s5, j5] = post(R"({"kind":"appeal","host":"fail.example","note":""})");
  EXPECT_EQ(s5, 200);
  EXPECT_EQ(j5["ok"], false);
  EXPECT_EQ(j5["error"], "account unreachable");
}

TEST(LocalAPI, ServesOverLoopbackAndStops) {
  FakeSource src;
  std::stop_source stop;
  std::promise<int> port;
  std::thread t([&] {
    // Port 0 lets the system choose a free port, and the callback hands the real one to the test.
    auto st = Serve(stop.get_token(), "127.0.0.1:0", src, [&](int p) { port.set_value(p); });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  });
  // Blocks until the server reports its port, so no client connects too early.
  int p = port.get_future().get();
  httplib::Client cli("127.0.0.1", p);
  auto res = cli.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The port is right and the name is foreign, which shows that the gate also works with a port
  // chosen at run time.
  httplib::Headers hdr = {{"Host", "example.com:" + std::to_string(p)}};
  auto denied = cli.Get("/api/status", hdr);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  httplib::Headers post = {{"X-Vigrel-Local", "1"}};
  auto rep = cli.Post("/api/report", post, R"({"kind":"problem","note":"over the wire"})", "application/json");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  ASSERT_EQ(src.reports.size(), 1u);
  EXPECT_EQ(src.reports[0].note, "over the wire");
  auto notAllowed = cli.Post("/", post, "", "text/plain");
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->status, 405);
  auto viaClient = Client("127.0.0.1:" + std::to_string(p)).Get("/api/status");
  ASSERT_TRUE(viaClient);
  EXPECT_EQ((*viaClient)["detail"], "All good.");
  // The API's own client turns an error status into an error with the status line as its message.
  auto missing = Client("127.0.0.1:" + std::to_string(p)).Get("/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "404 Not Found");
  // The thread refers to the source and the promise on this stack, so it has to end before they
  // are destroyed.
  stop.request_stop();
  t.join();
}

}  // namespace

namespace {

TEST(LocalAPI, WorkersOnlyGetWholeRequests) {
  const std::string big(70 * 1024, 'x');
  // True means a worker can take the request without waiting for more bytes: either it is whole or
  // it is already certain to be refused. Headers may end in CRLF or bare LF pairs. Three of five
  // announced body bytes are not enough, and a chunked body lasts until its zero chunk. The last
  // case holds 71680 body bytes for a length of 65536, so extra bytes do no harm.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", false},
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", true},
      {"GET / HTTP/1.1\nHost: a\n\n", true},
      {"POST /api/report HTTP/1.1\r\ncontent-length: 5\r\n\r\nabc", false},
      {"POST /api/report HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", true},
      {"POST /api/report HTTP/1.1\r\nContent-Length: nope\r\n\r\n", true},       // the parser refuses it
      {"POST /api/report HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", true},   // too large: refused at once
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"GET /" + std::string(9000, 'a'), true},  // headers beyond their limit
      {"POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + big, true},
  };
  // Some inputs are many kilobytes long, so a failure prints just the first 80 characters.
  for (const auto& [text, whole] : cases) EXPECT_EQ(RequestComplete(text), whole) << text.substr(0, 80);
}

}  // namespace
