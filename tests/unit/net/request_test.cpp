// Whole requests on the HTTPS engine against real servers on loopback: the
// DoH fault server (HTTP/1.1) for statuses, bodies and stalls, unbound for
// HTTP/2.
#include "net/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "core/strings.h"
#include "support/tls/test_ca.h"
#include "support/tls/test_servers.h"

using namespace vigrel;
using namespace vigrel::net;
namespace ts = vigrel::testsupport;
using namespace std::chrono_literals;

namespace {

// A DNS query for a.example A, as the fault server wants a body it can read.
std::string dnsQuery() {
  const unsigned char q[] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  // The length is passed because the query holds zero bytes, the very first one included; a plain
  // C string conversion would give an empty body.
  return std::string(reinterpret_cast<const char*>(q), sizeof q);
}

// The directory, the kit and the server are shared by the whole suite, so tests must leave the
// kit's files as they are. Each test makes its own engine and so starts with no pooled connection.
class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the kit writes its files into the directory, and the server is started
    // with the certificate and key from the kit.
    dir_ = new ts::TempDir;
    kit_ = new ts::TestCAKit(ts::MakeTestCAKit(dir_->path(), {"doh.test"}, {"127.0.0.1"}));
    fault_ = new ts::ServerProcess({"/usr/bin/python3", ts::SupportPath("doh_fault_server.py"), "--cert",
                                    kit_->file("server-a.pem"), "--key", kit_->file("server-a.key")});
  }
  static void TearDownTestSuite() {
    delete fault_;
    delete kit_;
    delete dir_;
  }

  static std::string url(const std::string& path) {
    return "https://doh.test:" + std::to_string(fault_->port()) + path;
  }
  static std::shared_ptr<RequestTLS> tls() {
    auto t = std::make_shared<RequestTLS>();
    // Each call makes a new store, so a test that needs two requests to share parsed roots must
    // pass the same object twice.
    t->roots = std::make_shared<RootStore>(kit_->file("roots.pem"), true);
    // Gives doh.test the loopback address for this port, so the name in the URL and in the
    // certificate agree without a real DNS lookup.
    t->resolve = {"doh.test:" + std::to_string(fault_->port()) + ":127.0.0.1"};
    return t;
  }
  static Request post(const std::string& path) {
    Request r;
    r.method = "POST";
    r.url = url(path);
    r.headers = {{"Content-Type", "application/dns-message"}};
    r.body = dnsQuery();
    return r;
  }
  static Result<Response> send(HttpsEngine& e, Request r, std::shared_ptr<const RequestTLS> t) {
    // The callback holds a reference to this promise, so this function must not return before the
    // callback has run.
    std::promise<Result<Response>> p;
    auto f = p.get_future();
    Send(e, std::move(r), std::move(t), [&p](Result<Response> res) { p.set_value(std::move(res)); });
    if (f.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "request never completed";
      // Returning here would destroy the promise while a late callback could still write to it, so
      // the whole test program stops instead.
      std::abort();
    }
    return f.get();
  }

  static ts::TempDir* dir_;
  static ts::TestCAKit* kit_;
  static ts::ServerProcess* fault_;
};
ts::TempDir* RequestTest::dir_ = nullptr;
ts::TestCAKit* RequestTest::kit_ = nullptr;
ts::ServerProcess* RequestTest::fault_ = nullptr;

TEST_F(RequestTest, StatusesAndBodies) {
  HttpsEngine engine;
  auto ok = send(engine, post("/dns-query"), tls());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_GE(ok->body.size(), 12u);
  EXPECT_FALSE(ok->truncated);

  // A status is an answer at this level; the caller judges it.
  auto forbidden = send(engine, post("/forbidden"), tls());
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);
  EXPECT_EQ(forbidden->body, "forbidden\n");

  Request big = post("/big");
  big.max_body = 1000;
  auto capped = send(engine, std::move(big), tls());
  ASSERT_TRUE(capped) << capped.error().message();
  // The body is cut at exactly max_body and flagged; going over the cap is no error.
  EXPECT_EQ(capped->body.size(), 1000u);
  EXPECT_TRUE(capped->truncated);
}

TEST_F(RequestTest, PinsAndTimeLimit) {
  HttpsEngine engine;
  std::vector<std::string> notices;
  // The notice callback may run on a thread other than the test's, so both sides take this lock.
  std::mutex mu;
  auto pinned = tls();
  // The roots still accept the server here; only the pin to the other CA makes the request fail,
  // as the ca-a pin below shows by succeeding.
  pinned->pins = std::make_shared<const trust::PinVerifier>(std::vector<std::string>{kit_->pins.at("ca-b")},
                                                            [&](std::string_view s) {
                                                              std::lock_guard l(mu);
                                                              notices.emplace_back(s);
                                                            });
  auto refused = send(engine, post("/dns-query"), pinned);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), trust::ErrNotPinned));
  EXPECT_TRUE(HasPrefix(refused.error().message(), "Post \"" + url("/dns-query") + "\": doh.test: "))
      << refused.error().message();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(notices, std::vector<std::string>{"doh.test"});
  }

  auto good = tls();
  good->pins = std::make_shared<const trust::PinVerifier>(std::vector<std::string>{kit_->pins.at("ca-a")});
  EXPECT_TRUE(send(engine, post("/dns-query"), good));

  Request slow = post("/stall");
  slow.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto stalled = send(engine, std::move(slow), tls());
  ASSERT_FALSE(stalled);
  // The bound is loose, ten times the timeout, to allow for a busy machine, yet far below the 15s
  // after which send() aborts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(HasPrefix(stalled.error().message(), "Post \"" + url("/stall") + "\": "));
}

TEST_F(RequestTest, RootsAreReadOncePerStore) {
  const std::string copy = dir_->path() + "/roots-copy.pem";
  {
    std::ifstream in(kit_->file("roots.pem"), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  auto t = tls();
  t->roots = std::make_shared<RootStore>(copy, true);
  {
    HttpsEngine engine;
    ASSERT_TRUE(send(engine, post("/dns-query"), t));
  }
  // A fresh engine makes a fresh connection; it verifies against the roots
  // already parsed, not against the file as it is now.
  std::ofstream(copy, std::ios::trunc) << "not a certificate\n";
  HttpsEngine again;
  auto r = send(again, post("/dns-query"), t);
  EXPECT_TRUE(r) << r.error().message();

  // A store that has nothing to trust fails the handshake.
  auto none = tls();
  none->roots = std::make_shared<RootStore>(copy, true);
  EXPECT_FALSE(none->roots->Load());
  HttpsEngine other;  // connections are pooled per engine, whatever their roots
  EXPECT_FALSE(send(other, post("/dns-query"), none));
}

TEST_F(RequestTest, ShutdownCompletesWhatIsPending) {
  // Declared outside the block so that it outlives the engine, whose destructor completes the
  // request through the callback.
  std::promise<Result<Response>> p;
  auto f = p.get_future();
  {
    HttpsEngine engine;
    Send(engine, post("/stall"), tls(), [&p](Result<Response> r) { p.set_value(std::move(r)); });
    // Gives the request time to get under way, so that the engine is destroyed with work really
    // pending.
    std::this_thread::sleep_for(100ms);
  }
  // A zero wait shows that the callback ran before the engine's destructor returned, not some time
  // later.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + url("/stall") + "\": client closed");
}

}  // namespace
