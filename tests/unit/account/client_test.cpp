// The account client against the fake account service over real HTTP on
// loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "account/account.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "support/fake_account/fake_account.h"
#include "rules/rules.h"
#include "support/tls/test_ca.h"
#include "trust/envelope.h"
#include "trust/pins.h"

namespace vigrel::account {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAccountProcess;

constexpr const char* kToken = "tok-secret-5f3a9c";

class AccountClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rules::MustLoad();
    fake_ = std::make_unique<FakeAccountProcess>(
        std::vector<std::string>{"--token", kToken, "--device-id", "dev-1", "--device-name", "Laptop"});
  }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override {
    fake_->Reset();
    fake_->Control({{"op", "clear_faults"}});
  }

  Client client(std::string token = kToken) const {
    Client c;
    c.api = fake_->URL();
    c.token = std::move(token);
    c.version = "1.2.3";
    return c;
  }
  static Json last(const std::string& path) {
    auto r = fake_->Requests(path);
    EXPECT_FALSE(r.empty()) << path;
    return r.empty() ? Json() : r.back();
  }

  static std::unique_ptr<FakeAccountProcess> fake_;
};
std::unique_ptr<FakeAccountProcess> AccountClient::fake_;

TEST_F(AccountClient, RequestCarriesEveryHeaderAndOneSlash) {
  struct Case {
    std::string suffix;
    std::string path;
  } cases[] = {{"", "/api/vigrel/heartbeat"}, {"/", "/api/vigrel/heartbeat"}, {"//", "//api/vigrel/heartbeat"}};
  for (const auto& c : cases) {
    Client cl = client();
    cl.api += c.suffix;
    Heartbeat hb;
    hb.state = "running";
    auto r0 = cl.SendHeartbeat(hb);
    EXPECT_EQ(static_cast<bool>(r0), c.suffix != "//") << c.suffix;  // "//api/..." is no endpoint
    Json r = fake_->Requests().back();
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["headers"]["user-agent"], "Lumivale-Vigrel/1.2.3");
    EXPECT_EQ(r["headers"]["x-vigrel-rules"], rules::RulesVersion());
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_TRUE(HasSuffix(r["body"].get<std::string>(), "}\n"));
  }
  // Without a token there is no Authorization at all.
  Client anon = client("");
  auto st = anon.Enroll("000000", "pc", "windows");
  EXPECT_FALSE(st);
  EXPECT_FALSE(last("/api/vigrel/enroll")["headers"].contains("authorization"));
  EXPECT_EQ(last("/api/vigrel/enroll")["body"], "{\"code\":\"000000\",\"name\":\"pc\",\"platform\":\"windows\"}\n");
}

TEST_F(AccountClient, JudgesAnswers) {
  struct Case {
    const char* name;
    Json fault;
    std::string token;
    int status;       // expected HTTPError status; 0 = ErrDisconnected
    std::string msg;  // expected text
  } cases[] = {
      {"204 empty", {{"status", 204}}, kToken, 204, "POST /api/vigrel/heartbeat: unexpected response (status 204)"},
      {"junk", {{"body", "<html>oops</html>"}}, kToken, 200, "POST /api/vigrel/heartbeat: unexpected response (status 200)"},
      {"array", {{"body", "[true]"}}, kToken, 200, "POST /api/vigrel/heartbeat: unexpected response (status 200)"},
      {"ok false", {{"body", "{\"ok\":false}"}}, kToken, 200, "status 200"},
      {"server error", {{"status", 503}}, kToken, 503, "fake failure 503"},
      {"error text on 200", {{"body", "{\"ok\":false,\"error\":\"quota\"}"}}, kToken, 200, "quota"},
      {"401 with token", {{"status", 401}}, kToken, 0, ""},
      {"over 4 MiB", {{"huge", (4 << 20) + 10}}, kToken, 200, "POST /api/vigrel/heartbeat: unexpected response (status 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Fault("/api/vigrel/heartbeat", c.fault);
    Client cl = client(c.token);
    auto r = cl.SendHeartbeat(Heartbeat{});
    ASSERT_FALSE(r);
    if (c.status == 0) {
      EXPECT_TRUE(Is(r.error(), ErrDisconnected));
      EXPECT_EQ(r.error().message(), "this device is no longer connected to a Lumivale account");
      continue;
    }
    const HTTPError* h = AsHTTPError(r.error());
    ASSERT_NE(h, nullptr) << r.error().message();
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(r.error().message(), c.msg);
  }
  // A body of up to 4 MiB is read whole; trailing bytes after the value are ignored.
  fake_->Fault("/api/vigrel/heartbeat", {{"huge", 4 << 20}});
  EXPECT_TRUE(client().SendHeartbeat(Heartbeat{}));
  fake_->Fault("/api/vigrel/heartbeat", {{"body", "{\"ok\":true,\"serverTime\":5} trailing junk"}});
  auto t = client().SendHeartbeat(Heartbeat{});
  ASSERT_TRUE(t);
  EXPECT_EQ(UnixMillis(*t), 5);
  // 401 without a token is an ordinary refusal with the server's text.
  auto anon = client("").SendHeartbeat(Heartbeat{});
  ASSERT_FALSE(anon);
  ASSERT_NE(AsHTTPError(anon.error()), nullptr);
  EXPECT_EQ(AsHTTPError(anon.error())->status, 401);
  EXPECT_EQ(anon.error().message(), "unknown device");
}

TEST(Rejected, OnlyPermanentRefusals) {
  for (int s : {400, 403, 404, 422, 499}) EXPECT_TRUE(Rejected(MakeHTTPError(s, "x"))) << s;
  for (int s : {401, 408, 429, 500, 503, 200}) EXPECT_FALSE(Rejected(MakeHTTPError(s, "x"))) << s;
  EXPECT_FALSE(Rejected(Error("Post \"x\": connection refused")));
  EXPECT_FALSE(Rejected(ErrDisconnected));
  EXPECT_TRUE(Rejected(Wrap(MakeHTTPError(422, "bad event"), "report")));
}

TEST_F(AccountClient, RecordsServerDateOfEveryAnswer) {
  FakeClock clock;
  Client cl = client();
  cl.clock = &clock;
  ClearLastServerDate();
  struct Case {
    std::string header;
    int status;
    std::int64_t want_ms;  // 0: the record keeps the previous value
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 200, 784111777000},
      {"Sunday, 06-Nov-94 08:49:38 GMT", 500, 784111778000},  // also on a failed answer
      {"Sun Nov  6 08:49:39 1994", 200, 784111779000},
      {"yesterday", 200, 0},
      {"", 200, 0},
  };
  std::int64_t prev = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    clock.Advance(1s);
    Json f = {{"date", c.header}};
    if (c.status != 200) f["status"] = c.status;
    fake_->Fault("/api/vigrel/heartbeat", f);
    (void)cl.SendHeartbeat(Heartbeat{});
    auto d = LastServerDate();
    ASSERT_TRUE(d.has_value());
    if (c.want_ms) {
      EXPECT_EQ(UnixMillis(d->server), c.want_ms);
      EXPECT_EQ(d->local, clock.Now());
      EXPECT_EQ(d->mono, clock.Mono());
      prev = c.want_ms;
    } else {
      EXPECT_EQ(UnixMillis(d->server), prev);
    }
  }
}

TEST_F(AccountClient, PolicyNormalisesIntervalAndSignsForTheDevice) {
  struct Case {
    std::int64_t sent, policy, policy_v;
  } cases[] = {{0, 300, 300}, {30, 60, 300}, {59, 60, 300}, {120, 120, 120}, {7200, 3600, 7200}};
  for (const auto& c : cases) {
    fake_->Device({{"token", kToken}, {"interval", c.sent}});
    PolicyResponse a, b;
    ASSERT_TRUE(client().Policy({}, a));
    ASSERT_TRUE(client().PolicyV("", {}, b));
    EXPECT_EQ(a.interval, c.policy) << c.sent;
    EXPECT_EQ(b.interval, c.policy_v) << c.sent;
  }
  // A failed request still leaves a normalised answer.
  fake_->Fault("/api/vigrel/policy", {{"status", 500}});
  PolicyResponse failed;
  EXPECT_FALSE(client().Policy({}, failed));
  EXPECT_EQ(failed.interval, 300);

  fake_->Device({{"token", kToken}, {"assignments", {{"anna", "kid"}, {"bo b", "teen"}}},
                 {"settings", {{"adult", false}}}});
  PolicyResponse p;
  ASSERT_TRUE(client().Policy({"anna", "bo b"}, p));
  EXPECT_EQ(last("/api/vigrel/policy")["rawQuery"], "users=anna%2Cbo+b");
  EXPECT_EQ(p.device.id, "dev-1");
  EXPECT_EQ(p.device.name, "Laptop");
  EXPECT_FALSE(p.settings.adult);
  EXPECT_EQ(p.assignments.at("bo b"), "teen");
  ASSERT_TRUE(p.signed_policy.has_value());
  trust::Opened opened;
  ASSERT_TRUE(trust::Open(&*p.signed_policy, "policy", trust::SigningKeys(), opened));
  EXPECT_EQ((*ParseJSON(opened.payload))["deviceId"], "dev-1");
  EXPECT_FALSE(p.guardian_signed.has_value());

  PolicyResponse v;
  ASSERT_TRUE(client().PolicyV("g7", {"anna", "bo b"}, v));
  EXPECT_EQ(last("/api/vigrel/policy")["rawQuery"], "users=anna%2Cbo+b&v=g7");
  ASSERT_TRUE(client().PolicyV("g7", {}, v));
  EXPECT_EQ(last("/api/vigrel/policy")["rawQuery"], "v=g7");
  ASSERT_TRUE(client().PolicyV("", {}, v));
  EXPECT_EQ(last("/api/vigrel/policy")["rawQuery"], "");
  ASSERT_TRUE(client().Policy({}, v));
  EXPECT_EQ(last("/api/vigrel/policy")["rawQuery"], "");
}

TEST_F(AccountClient, DeepAnswerIsRefusedNotFollowed) {
  // A hostile service's unsigned guardian copy, 100,000 arrays deep: copying
  // the tree recursively used to end the agent on every start.
  std::string deep =
      R"({"ok":true,"interval":60,"guardian":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  fake_->Fault("/api/vigrel/policy", {{"body", deep}});
  PolicyResponse p;
  EXPECT_FALSE(client().Policy({}, p));
  EXPECT_TRUE(p.guardian.is_null());
}

TEST_F(AccountClient, HeartbeatSendsTheRecordAndReturnsServerTime) {
  fake_->Control({{"op", "clock"}, {"offset_ms", -3600000}});
  Heartbeat hb;
  hb.state = "running";
  hb.protected_ = true;
  hb.dns_applied = true;
  hb.version = "1.2.3";
  hb.boot_time = 1000;
  hb.policy_issued_at = 2000;
  hb.clock_skew_ms = -5;
  auto t = client().SendHeartbeat(hb);
  fake_->Control({{"op", "clock"}, {"offset_ms", 0}});
  ASSERT_TRUE(t) << t.error().message();
  auto skew = std::chrono::duration_cast<std::chrono::minutes>(SystemClock().Now() - *t);
  EXPECT_EQ(skew.count(), 60);
  EXPECT_EQ(last("/api/vigrel/heartbeat")["body"],
            "{\"state\":\"running\",\"protected\":true,\"dnsApplied\":true,\"firewall\":false,"
            "\"version\":\"1.2.3\",\"bootTime\":1000,\"policyIssuedAt\":2000,\"clockSkewMs\":-5,"
            "\"issues\":[]}\n");

  // A server clock far in the future is refused, not multiplied past the
  // clock's range.
  for (std::int64_t ms : {std::int64_t{9223372036854775807}, std::int64_t{9'000'000'000'000'000}, std::int64_t{-1}}) {
    fake_->Fault("/api/vigrel/heartbeat", {{"body", {{"ok", true}, {"serverTime", ms}}}});
    auto far = client().SendHeartbeat(hb);
    ASSERT_FALSE(far) << ms;
    EXPECT_NE(far.error().message().find("out of range"), std::string::npos) << far.error().message();
  }
}

TEST_F(AccountClient, UninstallApprovalMustVerifyForThisDevice) {
  fake_->Device({{"token", kToken}, {"uninstallCodes", {"K7Q2-ZZ"}}});
  auto ok = client().ApproveUninstallSigned("K7Q2-ZZ", "dev-1");
  ASSERT_TRUE(ok) << ok.error().message();
  trust::Opened opened;
  EXPECT_TRUE(trust::Open(&*ok, "uninstall", trust::SigningKeys(), opened));
  EXPECT_EQ(last("/api/vigrel/uninstall")["body"], "{\"code\":\"K7Q2-ZZ\"}\n");

  auto wrong = client().ApproveUninstallSigned("nope", "dev-1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Rejected(wrong.error()));

  EXPECT_EQ(client().ApproveUninstallSigned("K7Q2-ZZ", "dev-2").error().message(),
            "approval is for another device");
  fake_->Fault("/api/vigrel/uninstall", {{"envelope", {{"mode", "forged"}}}});
  EXPECT_TRUE(Is(client().ApproveUninstallSigned("K7Q2-ZZ", "dev-1").error(), trust::ErrBadSignature));
  fake_->Fault("/api/vigrel/uninstall", {{"envelope", {{"mode", "unsigned"}}}});
  EXPECT_TRUE(Is(client().ApproveUninstallSigned("K7Q2-ZZ", "dev-1").error(), trust::ErrNotSigned));
  fake_->Fault("/api/vigrel/uninstall", {{"envelope", {{"mode", "wrongkind"}}}});
  EXPECT_EQ(client().ApproveUninstallSigned("K7Q2-ZZ", "dev-1").error().message(),
            "signed document is a \"update\", not a \"uninstall\"");
}

TEST_F(AccountClient, CheckUpdateVerifiesThePlatform) {
  fake_->Control({{"op", "update"}, {"platform", "windows"}, {"arch", "amd64"}});  // none offered
  auto none = client().CheckUpdate("windows", "amd64", "1.0.0");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(last("/api/vigrel/update")["rawQuery"], "arch=amd64&platform=windows&version=1.0.0");

  fake_->Control({{"op", "update"}, {"platform", "windows"}, {"arch", "amd64"}, {"version", "2.0.0"},
                  {"url", "http://127.0.0.1:1/u.exe"}, {"sha256", "ab"}});
  auto u = client().CheckUpdate("windows", "amd64", "1.0.0");
  ASSERT_TRUE(u) << u.error().message();
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->version, "2.0.0");
  EXPECT_EQ((*u)->url, "http://127.0.0.1:1/u.exe");
  EXPECT_EQ((*u)->type, "update");

  fake_->Fault("/api/vigrel/update", {{"envelope", {{"patch", {{"arch", "arm64"}}}}}});
  EXPECT_EQ(client().CheckUpdate("windows", "amd64", "1.0.0").error().message(),
            "update manifest is for another platform");
  fake_->Fault("/api/vigrel/update", {{"envelope", {{"mode", "emptysig"}}}});
  EXPECT_TRUE(Is(client().CheckUpdate("windows", "amd64", "1.0.0").error(), trust::ErrNotSigned));
}

TEST_F(AccountClient, LookupHashEnrollAndReports) {
  std::string digest(64, 'a');
  fake_->Control({{"op", "hash"}, {"sha256", digest}, {"verdict", "malicious"}, {"name", "Trojan.X"}});
  HashVerdict v;
  ASSERT_TRUE(client().LookupHash(digest, v));
  EXPECT_TRUE(v.known);
  EXPECT_EQ(v.verdict, "malicious");
  EXPECT_EQ(v.name, "Trojan.X");
  EXPECT_EQ(v.source, "test");
  EXPECT_EQ(last("/api/vigrel/hash")["rawQuery"], "sha256=" + digest);

  fake_->Control({{"op", "enroll_code"}, {"code", "ENROLL-1"}, {"id", "dev-9"}});
  auto e = client("").Enroll("ENROLL-1", "Kitchen PC", "windows");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_FALSE(e->token.empty());
  EXPECT_EQ(e->device_id, "dev-9");
  EXPECT_EQ(e->device_name, "Kitchen PC");

  Event ev;
  ev.at = 17;
  ev.host_hash = "00ff";
  ev.category = "adult";
  ev.reason = "Blocked <adult> & more";
  ev.rules = "r1";
  ASSERT_TRUE(client().SendEvents({ev}));
  EXPECT_EQ(last("/api/vigrel/events")["body"],
            "{\"events\":[{\"at\":17,\"hostHash\":\"00ff\",\"category\":\"adult\","
            "\"reason\":\"Blocked \\u003cadult\\u003e \\u0026 more\",\"rules\":\"r1\"}]}\n");
  ASSERT_TRUE(client().SendUsage({{"games", 60000}, {"other", 120000}}));
  EXPECT_EQ(last("/api/vigrel/usage")["body"],
            "{\"minutes\":[{\"category\":\"games\",\"at\":60000},{\"category\":\"other\",\"at\":120000}]}\n");
  Appeal a;
  a.kind = "unblock";
  a.host = "example.org";
  a.note = "homework";
  a.rules = "r1";
  ASSERT_TRUE(client().SendAppeal(a));
  EXPECT_EQ(last("/api/vigrel/appeals")["body"],
            "{\"kind\":\"unblock\",\"host\":\"example.org\",\"note\":\"homework\",\"rules\":\"r1\"}\n");
}

TEST_F(AccountClient, ReportRemovalUsesItsOwnTimeLimit) {
  FakeClock clock;
  Client cl = client();
  cl.clock = &clock;
  ASSERT_TRUE(cl.ReportRemoval("Vigrel is being uninstalled from pc.", 5s));
  Json body = last("/api/vigrel/events")["json"];
  Json want = {{"events",
                {{{"at", UnixMillis(clock.Now())},
                  {"host", "lumivale-vigrel"},
                  {"category", "removal"},
                  {"reason", "Vigrel is being uninstalled from pc."},
                  {"rules", rules::RulesVersion()}}}}};
  EXPECT_EQ(body, want);
  // The client's own (longer) limit does not apply to it.
  fake_->Fault("/api/vigrel/events", {{"delay", 1.5}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cl.ReportRemoval("x", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST_F(AccountClient, LocalOnlySendsNothing) {
  Client cl = client();
  cl.local_only = true;
  PolicyResponse p;
  HashVerdict v;
  testsupport::TempDir dir;
  std::vector<Error> errs = {cl.Policy({}, p).error(), cl.SendHeartbeat({}).error(),
                             cl.SendEvents({}).error(), cl.LookupHash("aa", v).error(),
                             cl.ReportRemoval("x", 1s).error(),
                             cl.Download(fake_->URL() + "/files/x", dir / "x", 10).error()};
  for (const auto& e : errs) {
    EXPECT_TRUE(Is(e, ErrLocalOnly));
    EXPECT_EQ(e.message(), "Vigrel is in local-only mode, so it never contacts Lumivale");
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(AccountClient, DownloadIsBoundedAndCarriesNoToken) {
  testsupport::TempDir dir;
  fake_->Control({{"op", "file"}, {"name", "u.bin"}, {"data", Base64Encode("0123456789")}});
  std::string url = fake_->URL() + "/files/u.bin";
  auto dest = std::filesystem::path(dir.path()) / "u.bin.download";

  ASSERT_TRUE(client().Download(url, dest, 10));
  EXPECT_EQ(*ReadFile(dest), "0123456789");
  Json r = last("/files/u.bin");
  EXPECT_EQ(r["headers"]["user-agent"], "Lumivale-Vigrel/1.2.3");
  EXPECT_FALSE(r["headers"].contains("authorization"));
  EXPECT_FALSE(r["headers"].contains("x-vigrel-rules"));

  EXPECT_EQ(client().Download(url, dest, 9).error().message(), "download is larger than expected");
  EXPECT_EQ(client().Download(fake_->URL() + "/files/missing", dest, 10).error().message(),
            "download: status 404");

  // No total limit: a slow but steady download finishes past the client's
  // request limit; one that stalls is given up.
  Client slow = client();
  slow.timeout = 500ms;
  slow.download_stall = 2s;
  fake_->Fault("/files/u.bin", {{"trickle", {2, 0.2}}});
  auto st = slow.Download(url, dest, 10);
  EXPECT_TRUE(st) << st.error().message();
  slow.download_stall = 1s;
  fake_->Fault("/files/u.bin", {{"trickle", {5, 2.5}}});
  EXPECT_FALSE(slow.Download(url, dest, 10));
}

TEST_F(AccountClient, RedirectsKeepTheTokenOnItsHost) {
  std::string other = "http://localhost:" + std::to_string(fake_->Port());
  fake_->Fault("/api/vigrel/heartbeat", {{"status", 307}, {"headers", {{"Location", other + "/api/vigrel/heartbeat"}}}});
  auto r = client().SendHeartbeat(Heartbeat{});
  // The other host does not see the token, so the device is unknown there
  // (and a 401 to a client holding a token reads as a removed device).
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDisconnected));
  auto seen = fake_->Requests("/api/vigrel/heartbeat");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0]["headers"].contains("authorization"));
  EXPECT_FALSE(seen[1]["headers"].contains("authorization"));
  EXPECT_EQ(seen[1]["headers"]["host"], "localhost:" + std::to_string(fake_->Port()));

  fake_->Fault("/api/vigrel/heartbeat", {{"status", 302}, {"headers", {{"Location", "/api/vigrel/heartbeat"}}}}, -1);
  auto loop = client().SendHeartbeat(Heartbeat{});
  ASSERT_FALSE(loop);
  EXPECT_EQ(fake_->Requests("/api/vigrel/heartbeat").size(), 2u + 11u);
}

TEST_F(AccountClient, NoTokenInAnyErrorText) {
  std::vector<Json> faults = {{{"status", 500}}, {{"body", "junk"}}, {{"status", 204}}, {{"close", true}},
                              {{"envelope", {{"mode", "forged"}}}}, {{"delay", 1.0}}};
  for (const auto& f : faults) {
    fake_->Fault("/api/vigrel/uninstall", f);
    Client cl = client();
    cl.timeout = 400ms;
    auto r = cl.ApproveUninstallSigned("x", "dev-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(kToken), std::string::npos) << r.error().message();
  }
  Client down = client();
  down.api = "http://127.0.0.1:1";
  auto r = down.SendHeartbeat(Heartbeat{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "Post \"http://127.0.0.1:1/api/vigrel/heartbeat\": "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos);

  // Nor a password in the account's address.
  down.api = "http://ann:pa55word@127.0.0.1:1/base";
  r = down.SendHeartbeat(Heartbeat{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "Post \"http://ann:xxxxx@127.0.0.1:1/base/api/vigrel/heartbeat\": "))
      << r.error().message();
}

TEST(RedactURL, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h.example/x", "https://u:xxxxx@h.example/x"},
      {"https://u:p:q@h.example", "https://u:xxxxx@h.example"},
      {"https://u@h.example/a@b", "https://u@h.example/a@b"},
      {"https://h.example/path?u=a:b@c", "https://h.example/path?u=a:b@c"},
      {"http://a:b@[::1]:8/", "http://a:xxxxx@[::1]:8/"},
      {"https://h.example:443", "https://h.example:443"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(ReadHeaderLine, StatusIsThreeDigits) {
  const std::pair<const char*, int> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/2 404\r\n", 404}, {"HTTP/1.0 -10 x", 0},
      {"HTTP/1.1 2000", 200},         {"HTTP/1.1 +20 x", 0},    {"HTTP/1.1 20", 0},
  };
  for (const auto& [line, want] : cases) {
    HTTPResponse r;
    r.headers.emplace_back("Old", "x");
    ReadHeaderLine(line, r);
    EXPECT_EQ(r.status, want) << line;
    EXPECT_TRUE(r.headers.empty()) << line;  // a status line starts a new response
  }
  HTTPResponse r;
  ReadHeaderLine("Date:  Sun, 06 Nov 1994 08:49:37 GMT \r\n", r);
  EXPECT_EQ(r.Header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(PinsAddress, OwnHostsOverHTTPSOnly) {
  struct Case {
    const char* api;
    bool pinned;
  } cases[] = {
      {"https://lumivale.com", true},
      {"https://api.lumivale.com:8443/", true},
      {"https://API.Lumivale.COM.", true},
      {"http://lumivale.com", false},
      {"http://api.lumivale.com", false},
      {"https://notlumivale.com", false},
      {"https://lumivale.com.evil.example", false},
      {"https://127.0.0.1:8443", false},
      {"http://127.0.0.1:8080", false},
      {"https://lumivale.com:bad", true},  // does not parse
      {"::", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PinsAddress(c.api), c.pinned) << c.api;
}

TEST(QueryText, EscapesAndSortsKeys) {
  EXPECT_EQ(QueryEscape("a b,c/é~-_."), "a+b%2Cc%2F%C3%A9~-_.");
  EXPECT_EQ(EncodeQuery({{"version", "1.0 beta"}, {"arch", "amd64"}, {"platform", "win"}}),
            "arch=amd64&platform=win&version=1.0+beta");
}

// ---------------------------------------------------------------------------
// Pinning over TLS with a test CA: the service's certificate chains to root
// A (through an intermediate); a second service's to root B.

class AccountPinning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rules::MustLoad();
    dir_ = std::make_unique<testsupport::TempDir>();
    kit_ = testsupport::MakeTestCAKit(dir_->path(), {"lumivale.com", "api.lumivale.com", "localhost"},
                                      {"127.0.0.1"});
    a_ = std::make_unique<FakeAccountProcess>(
        std::vector<std::string>{"--token", kToken, "--tls-cert", kit_.file("server-a.pem"), "--tls-key",
                                 kit_.file("server-a.key")},
        "api.lumivale.com");
    b_ = std::make_unique<FakeAccountProcess>(
        std::vector<std::string>{"--token", kToken, "--tls-cert", kit_.file("server-b.pem"), "--tls-key",
                                 kit_.file("server-b.key")},
        "api.lumivale.com");
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    dir_.reset();
  }

  static Client client(const FakeAccountProcess& f, std::string host = "api.lumivale.com") {
    Client c;
    c.api = "https://" + host + ":" + std::to_string(f.Port());
    c.token = kToken;
    c.version = "1.2.3";
    c.transport.ca_file = kit_.file("roots.pem");
    c.transport.resolve = {"api.lumivale.com:" + std::to_string(f.Port()) + ":127.0.0.1",
                           "API.Lumivale.COM:" + std::to_string(f.Port()) + ":127.0.0.1"};
    c.transport.pins = std::vector<std::string>{kit_.pins.at("ca-a")};
    return c;
  }

  static std::unique_ptr<testsupport::TempDir> dir_;
  static testsupport::TestCAKit kit_;
  static std::unique_ptr<FakeAccountProcess> a_, b_;
};
std::unique_ptr<testsupport::TempDir> AccountPinning::dir_;
testsupport::TestCAKit AccountPinning::kit_;
std::unique_ptr<FakeAccountProcess> AccountPinning::a_, AccountPinning::b_;

TEST_F(AccountPinning, PinnedAuthorityPasses) {
  std::vector<std::string> failures;
  Client c = client(*a_);
  c.on_pin_failure = [&](const std::string& s) { failures.push_back(s); };
  auto t = c.SendHeartbeat(Heartbeat{});
  EXPECT_TRUE(t) << t.error().message();
  EXPECT_TRUE(failures.empty());
  // The intermediate's pin is as good as the root's.
  Client mid = client(*a_);
  mid.transport.pins = std::vector<std::string>{kit_.pins.at("int-a")};
  EXPECT_TRUE(mid.SendHeartbeat(Heartbeat{}));
}

TEST_F(AccountPinning, OtherAuthorityIsRefusedAndReported) {
  std::vector<std::string> failures;
  Client c = client(*b_);
  c.on_pin_failure = [&](const std::string& s) { failures.push_back(s); };
  auto t = c.SendHeartbeat(Heartbeat{});
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), trust::ErrNotPinned));
  std::string url = c.api + "/api/vigrel/heartbeat";
  EXPECT_EQ(t.error().message(), "Post \"" + url +
                                     "\": api.lumivale.com: certificate is not from a pinned authority "
                                     "(possible interception)");
  EXPECT_EQ(failures, std::vector<std::string>{"api.lumivale.com"});

  // The built-in account pins know nothing of the test roots either.
  Client builtin = client(*a_);
  builtin.transport.pins.reset();
  EXPECT_TRUE(Is(builtin.SendHeartbeat(Heartbeat{}).error(), trust::ErrNotPinned));

  // Letter case and a trailing dot do not turn pinning off.
  Client upper = client(*b_, "API.Lumivale.COM");
  EXPECT_TRUE(Is(upper.SendHeartbeat(Heartbeat{}).error(), trust::ErrNotPinned));

  // Every request with the token pins: the removal report and downloads too.
  EXPECT_TRUE(Is(client(*b_).ReportRemoval("x", 5s).error(), trust::ErrNotPinned));
  testsupport::TempDir d;
  EXPECT_TRUE(Is(client(*b_).Download(client(*b_).api + "/files/x", d / "x", 10).error(), trust::ErrNotPinned));
}

TEST_F(AccountPinning, UnpinnedWhenTurnedOffOrNotTheProductsHost) {
  Client off = client(*b_);
  off.no_pin = true;
  EXPECT_TRUE(off.SendHeartbeat(Heartbeat{})) << "no_pin";
  Client other = client(*b_, "localhost");
  auto r = other.SendHeartbeat(Heartbeat{});
  EXPECT_TRUE(r) << r.error().message();
  // Standard checks still hold without pins: a host the certificate does
  // not name is refused, and not as a pin failure.
  Client wrong = client(*b_);
  wrong.no_pin = true;
  wrong.api = "https://wrong.example:" + std::to_string(b_->Port());
  wrong.transport.resolve.push_back("wrong.example:" + std::to_string(b_->Port()) + ":127.0.0.1");
  auto w = wrong.SendHeartbeat(Heartbeat{});
  ASSERT_FALSE(w);
  EXPECT_FALSE(Is(w.error(), trust::ErrNotPinned));
}

}  // namespace
}  // namespace vigrel::account
