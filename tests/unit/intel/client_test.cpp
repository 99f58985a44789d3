// The threat client against the fake account service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/timefmt.h"
#include "intel/intel.h"
#include "rules/rules.h"
#include "support/fake_account/fake_account.h"
#include "support/tls/test_ca.h"
#include "trust/pins.h"

namespace vigrel::intel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAccountProcess;
namespace fs = std::filesystem;

constexpr const char* kToken = "intel-token-77";

// One fake service process serves all tests of this fixture, while the directory and clock are new
// for each test. Several clients within a test share both, which is how restarts and expiry are
// played out.
class ThreatClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rules::MustLoad();
    fake_ = std::make_unique<FakeAccountProcess>(std::vector<std::string>{"--token", kToken});
  }
  static void TearDownTestSuite() { fake_.reset(); }
  // Recorded requests, pending faults and served data live in the shared process and would
  // otherwise leak from one test into the next.
  void SetUp() override {
    fake_->Reset();
    fake_->Control({{"op", "clear_faults"}});
    fake_->Control({{"op", "intel"}, {"bundle", Json::array()}, {"lookup", Json::array()}, {"ttl", 3600}});
  }

  // The address ends in a slash on purpose: requests must still arrive under "/api/...". The clock
  // is shared by pointer, so advancing it moves time for clients that already exist. An empty
  // token makes an anonymous client.
  Options options(std::string token = kToken) {
    Options o;
    o.api = fake_->URL() + "/";
    o.token = std::move(token);
    o.version = "9.9";
    o.dir = fs::path(dir_.path()) / "intel";
    o.clock = &clock_;
    o.lookup_timeout = 2s;
    return o;
  }
  static void intel(Json bundle, Json lookup, int ttl = 3600) {
    fake_->Control({{"op", "intel"}, {"bundle", std::move(bundle)}, {"lookup", std::move(lookup)}, {"ttl", ttl}});
  }
  // Counts from the last Reset, so a test can tell a cached answer from a new request.
  static std::size_t count(const std::string& path) { return fake_->Requests(path).size(); }

  testsupport::TempDir dir_;
  FakeClock clock_;
  static std::unique_ptr<FakeAccountProcess> fake_;
};
std::unique_ptr<FakeAccountProcess> ThreatClient::fake_;

// Follows one bundle through its life: first download, unchanged reply, failed downloads, reload
// from disk, and a damaged file.
TEST_F(ThreatClient, BundleRefreshUsesTheEntityTag) {
  intel({{"x.site.example", "adult"}, {"site.example", "malware"}, {"kids.example", "gaming"}}, Json::array());
  // No token is given, since the bundle is fetched without authorization; the header check below
  // relies on this.
  Client c(options(""));
  c.Open();
  EXPECT_EQ(c.BundleSize(), 0u);
  auto refreshed = c.RefreshBundle();
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(c.BundleSize(), 3u);
  Json first = fake_->Requests("/api/vigrel/bundle").back();
  EXPECT_FALSE(first["headers"].contains("if-none-match"));
  EXPECT_FALSE(first["headers"].contains("authorization"));
  EXPECT_EQ(first["headers"]["user-agent"], "Lumivale-Vigrel/9.9");
  EXPECT_TRUE(fs::exists(options().dir / "bundle.bin"));
  // The mask drops the special bits, and the rest must be exactly read and write for the owner.
  EXPECT_EQ(fs::status(options().dir / "bundle.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string etag = *ReadFile(options().dir / "bundle.bin.etag");
  EXPECT_FALSE(etag.empty());

  // Both suffixes are in the bundle; the more severe wins.
  EXPECT_EQ(c.Category({}, "a.x.site.example"), "malware");
  EXPECT_EQ(c.Category({}, "KIDS.example."), "gaming");
  EXPECT_EQ(c.Category({}, "other.example"), "");

  // Unchanged: 304, nothing changes.
  ASSERT_TRUE(c.RefreshBundle());
  EXPECT_EQ(fake_->Requests("/api/vigrel/bundle").back()["headers"]["if-none-match"], etag);
  EXPECT_EQ(c.BundleSize(), 3u);

  // A failed or unreadable download keeps the bundle in use.
  fake_->Fault("/api/vigrel/bundle", {{"status", 500}});
  EXPECT_EQ(c.RefreshBundle().error().message(), "bundle: status 500");
  fake_->Fault("/api/vigrel/bundle", {{"status", 200}, {"body", "LVB1 but not really"}});
  // The text passes the magic check, so its next four bytes, " but", are read as the count
  // 543323508. 12 + 9 * 543323508 gives the 4889911584 in the message.
  EXPECT_EQ(c.RefreshBundle().error().message(), "bundle is 19 bytes, want 4889911584");
  EXPECT_EQ(c.BundleSize(), 3u);
  EXPECT_EQ(c.Category({}, "site.example"), "malware");

  // A restart loads the files; the tag is only sent while a bundle is loaded.
  Client again(options(""));
  again.Open();
  EXPECT_EQ(again.BundleSize(), 3u);
  std::string data = *ReadFile(options().dir / "bundle.bin");
  // One byte less breaks the exact size rule, so Open must start with no bundle. The tag file is
  // left in place.
  ASSERT_TRUE(WriteFileAtomic(options().dir / "bundle.bin", data.substr(0, data.size() - 1)));
  Client damaged(options(""));
  damaged.Open();
  EXPECT_EQ(damaged.BundleSize(), 0u);
  ASSERT_TRUE(damaged.RefreshBundle());
  // Sending the old tag here would bring a 304 with no data, and the client would stay without a
  // bundle.
  EXPECT_FALSE(fake_->Requests("/api/vigrel/bundle").back()["headers"].contains("if-none-match"));
  EXPECT_EQ(damaged.BundleSize(), 3u);
}

// Covers the first request, answers from memory, the saved file, and a restart before and after
// expiry.
TEST_F(ThreatClient, OnlineLookupIsCachedAndSaved) {
  intel(Json::array(), {{"evil.example", "phishing"}, {"www.evil.example", "ads"}});
  {
    Client c(options());
    c.Open();
    // Both suffixes are asked about in one request, and phishing outranks the ads entry of the
    // longer name.
    EXPECT_EQ(c.Category({}, "www.evil.example"), "phishing");
    auto reqs = fake_->Requests("/api/vigrel/lookup");
    ASSERT_EQ(reqs.size(), 1u);
    Json body = reqs[0]["json"];
    std::vector<std::string> want = {PrefixText(HashPrefix(HostHash("www.evil.example"))),
                                     PrefixText(HashPrefix(HostHash("evil.example")))};
    // The whole body is compared, so it proves that 32-bit prefixes are sent, most specific name
    // first, and no host name goes along.
    EXPECT_EQ(body, Json({{"p", want}}));
    EXPECT_EQ(reqs[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");

    // Answered from the cache now, also for a name nobody knows (a
    // negative answer is remembered too).
    EXPECT_EQ(c.Category({}, "evil.example"), "phishing");
    EXPECT_EQ(c.Category({}, "nobody.example"), "");
    EXPECT_EQ(count("/api/vigrel/lookup"), 2u);
    EXPECT_EQ(c.Category({}, "nobody.example"), "");
    EXPECT_EQ(count("/api/vigrel/lookup"), 2u);
    // Later clients read what this writes, so it has to happen before the client goes out of
    // scope.
    c.Save();
  }
  auto saved = ParseJSON(*ReadFile(options().dir / "lookups.json"));
  ASSERT_TRUE(saved);
  std::string p = PrefixText(HashPrefix(HostHash("evil.example")));
  ASSERT_TRUE(saved->contains(p));
  // The file maps a prefix to "m", full hash to category, and "x", the expiry time. The full hash
  // is needed because different hosts may share a prefix.
  EXPECT_EQ((*saved)[p]["m"][HashText(HostHash("evil.example"))], "phishing");
  EXPECT_TRUE(ParseRFC3339((*saved)[p]["x"].get<std::string>()));
  std::string neg = PrefixText(HashPrefix(HostHash("nobody.example")));
  ASSERT_TRUE(saved->contains(neg));
  // A negative answer is saved as a prefix with an expiry and no "m".
  EXPECT_FALSE((*saved)[neg].contains("m"));

  // After a restart the unexpired answers serve without a request.
  Client again(options());
  again.Open();
  EXPECT_EQ(again.Category({}, "www.evil.example"), "phishing");
  EXPECT_EQ(count("/api/vigrel/lookup"), 2u);
  // ... until they expire (by the wall clock, as read from the file).
  clock_.Advance(61min);
  // The answers were given 3600 seconds, so after 61 minutes Open drops both the positive and the
  // negative ones.
  Client later(options());
  later.Open();
  EXPECT_EQ(later.CacheSize(), 0u);
}

TEST_F(ThreatClient, TimeToLiveFollowsTheAnswer) {
  struct Case {
    int ttl;
    // A ttl of 30 is below the minimum and falls back to 900 seconds, so it is fresh at 14 minutes
    // and stale at 16. The value 3600 is used as it stands.
    std::chrono::minutes fresh, stale;
  } cases[] = {{30, 14min, 16min}, {3600, 59min, 61min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // Restarts the request count, so both cases can expect one and then two lookups.
    fake_->Reset();
    intel(Json::array(), {{"t.example", "drugs"}}, c.ttl);
    Client cl(options());
    EXPECT_EQ(cl.Category({}, "t.example"), "drugs");
    clock_.Advance(c.fresh);
    EXPECT_EQ(cl.Category({}, "t.example"), "drugs");
    EXPECT_EQ(count("/api/vigrel/lookup"), 1u);
    // The clock now stands at c.stale after the first answer. The cached hit in between must not
    // have extended the expiry.
    clock_.Advance(c.stale - c.fresh);
    EXPECT_EQ(cl.Category({}, "t.example"), "drugs");
    EXPECT_EQ(count("/api/vigrel/lookup"), 2u);
  }
}

// No lookup may be made in the first three situations; the count after them is shared and must
// still be zero.
TEST_F(ThreatClient, NoLookupWithoutTokenOfflineOrForCSAM) {
  intel({{"bad.example", "csam"}}, {{"x.example", "adult"}});
  Client bundled(options());
  ASSERT_TRUE(bundled.RefreshBundle());
  // This client has a token and is online, but the bundle already says csam, so the service is not
  // asked.
  EXPECT_EQ(bundled.Category({}, "www.bad.example"), "csam");

  Client anon(options(""));
  EXPECT_EQ(anon.Category({}, "x.example"), "");

  Options o = options();
  std::atomic<bool> offline = true;
  // The callback is consulted again on later calls, so the same client goes online once the flag
  // changes.
  o.offline = [&] { return offline.load(); };
  Client off(o);
  EXPECT_EQ(off.Category({}, "x.example"), "");
  // Being offline is no error for a refresh: it succeeds without a request, and the bundle count
  // stays at the one from the first client.
  EXPECT_TRUE(off.RefreshBundle());
  EXPECT_EQ(count("/api/vigrel/lookup"), 0u);
  EXPECT_EQ(count("/api/vigrel/bundle"), 1u);
  offline = false;
  // The empty offline result was not cached as a negative answer, or this would still be empty.
  EXPECT_EQ(off.Category({}, "x.example"), "adult");
}

TEST_F(ThreatClient, SlowLookupAnswersLaterFromTheCache) {
  intel(Json::array(), {{"slow.example", "malware"}});
  fake_->Fault("/api/vigrel/lookup", {{"delay", 0.6}});
  Options o = options();
  // The service takes 0.6 s, so the caller stops waiting long before the reply and decides without
  // it.
  o.lookup_timeout = 100ms;
  Client c(o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Category({}, "slow.example"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The lookup went on in the background.
  for (int i = 0; i < 100 && c.CacheSize() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.Category({}, "slow.example"), "malware");
  EXPECT_EQ(count("/api/vigrel/lookup"), 1u);

  // A caller that gives up returns at once.
  fake_->Fault("/api/vigrel/lookup", {{"delay", 0.6}});
  std::stop_source stop;
  // Stop is requested before the query starts, so there is nothing to wait for; the bound is half
  // of the service's delay.
  stop.request_stop();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Category(stop.get_token(), "other.example"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

// The delay keeps the first lookup open while the other threads arrive, and they must join it. Two
// spellings are used because sharing has to work on the normalised host.
TEST_F(ThreatClient, ConcurrentQueriesShareOneLookup) {
  intel(Json::array(), {{"shared.example", "gambling"}});
  fake_->Fault("/api/vigrel/lookup", {{"delay", 0.3}});
  Client c(options());
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is already full size, so no lock is needed.
    threads.emplace_back([&, i] { got[i] = c.Category({}, i % 2 ? "shared.example" : "SHARED.example."); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "gambling");
  EXPECT_EQ(count("/api/vigrel/lookup"), 1u);
}

TEST_F(ThreatClient, OnlineLookupsPerSecondAreCapped) {
  intel(Json::array(), {{"late.example", "malware"}});
  Client c(options());
  // A flood of new names within one second (the fake clock stands still):
  // the first kMaxFetchesPerSecond go online, the rest decide offline.
  for (int i = 0; i < kMaxFetchesPerSecond + 10; ++i) c.Category({}, "n" + std::to_string(i) + ".flood.example");
  EXPECT_EQ(count("/api/vigrel/lookup"), std::size_t{kMaxFetchesPerSecond});
  // The refused query reports nothing found but must not be remembered as negative: the same name
  // is found below once a lookup is allowed.
  EXPECT_EQ(c.Category({}, "late.example"), "");
  EXPECT_EQ(count("/api/vigrel/lookup"), std::size_t{kMaxFetchesPerSecond});
  // The budget comes back with time.
  clock_.Advance(100ms);
  // A tenth of a second is enough for one more lookup, so the budget does not wait for a full
  // second to pass.
  EXPECT_EQ(c.Category({}, "late.example"), "malware");
  EXPECT_EQ(count("/api/vigrel/lookup"), std::size_t{kMaxFetchesPerSecond} + 1);
}

// An error status and a reply with the wrong shape are treated alike. A fault hits one request, so
// the second query of each round gets the real answer, which a cached failure would hide.
TEST_F(ThreatClient, FailedLookupStoresNothing) {
  intel(Json::array(), {{"f.example", "weapons"}});
  for (Json f : {Json{{"status", 500}}, Json{{"body", "{\"m\":7}"}}}) {
    fake_->Fault("/api/vigrel/lookup", f);
    Client c(options());
    EXPECT_EQ(c.Category({}, "f.example"), "");
    EXPECT_EQ(c.CacheSize(), 0u);
    EXPECT_EQ(c.Category({}, "f.example"), "weapons");  // asked again
  }
}

TEST_F(ThreatClient, CacheIsBounded) {
  // 20,000 saved prefixes, then one query that adds two more.
  std::string x = FormatRFC3339(clock_.Now() + 1h);
  // The file is written by hand, with an expiry one hour ahead so that loading drops none of it.
  // Multiplying by 7 and adding 1 keeps the prefixes distinct: p = 1 becomes "00000008".
  std::string doc = "{";
  for (std::uint32_t p = 0; p < kCacheHigh; ++p) {
    doc += (p ? ",\"" : "\"") + PrefixText(p * 7 + 1) + "\":{\"x\":\"" + x + "\"}";
  }
  doc += "}";
  ASSERT_TRUE(EnsurePrivateDir(options().dir));
  ASSERT_TRUE(WriteFileAtomic(options().dir / "lookups.json", doc));
  Client c(options());
  c.Open();
  // Exactly kCacheHigh entries are still allowed; nothing is trimmed on loading.
  EXPECT_EQ(c.CacheSize(), kCacheHigh);
  EXPECT_EQ(c.Category({}, "www.bounded.example"), "");
  // The two suffixes push the cache above kCacheHigh, and it is then cut down to kCacheLow in one
  // go, so that not every new answer causes another trim.
  EXPECT_EQ(c.CacheSize(), kCacheLow);
  c.Save();
  Client again(options());
  again.Open();
  EXPECT_EQ(again.CacheSize(), kCacheLow);
}

TEST_F(ThreatClient, LookupsFileIsReadCarefully) {
  std::string future = FormatRFC3339(clock_.Now() + 1h), past = FormatRFC3339(clock_.Now() - 1s);
  std::uint64_t h = HostHash("file.example");
  std::string p = PrefixText(HashPrefix(h));
  // A key may have fewer than eight hex digits but not nine. A key that is not hex, or an entry
  // without expiry or past it, costs just that entry. A time that cannot be parsed discards the
  // whole file, including its good entries.
  struct Case {
    const char* name;
    Json doc;
    std::size_t entries;
  } cases[] = {
      {"good", {{p, {{"m", {{HashText(h), "adult"}}}, {"x", future}}}}, 1},
      {"short key", {{"1f", {{"x", future}}}}, 1},
      {"expired", {{p, {{"x", past}}}}, 0},
      {"no expiry", {{p, Json::object()}}, 0},
      {"not hex", {{"zz", {{"x", future}}}, {p, {{"x", future}}}}, 1},
      {"too long", {{"123456789", {{"x", future}}}}, 0},
      {"bad time anywhere", {{p, {{"x", future}}}, {"00000001", {{"x", "soon"}}}}, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(EnsurePrivateDir(options().dir));
    ASSERT_TRUE(WriteFileAtomic(options().dir / "lookups.json", EncodeJSON(c.doc)));
    Client cl(options(""));
    // Without a token no lookup can add entries, so the size shows what the file alone provided.
    cl.Open();
    EXPECT_EQ(cl.CacheSize(), c.entries) << c.name;
  }
  ASSERT_TRUE(WriteFileAtomic(options().dir / "lookups.json", EncodeJSON(cases[0].doc)));
  Client cl(options(""));
  cl.Open();
  // Saved answers are used even by a client that has no token for asking online.
  EXPECT_EQ(cl.Category({}, "file.example"), "adult");
}

// Requests carrying the token to the product's own address are pinned; so
// is the bundle download.
TEST(ThreatPinning, OwnAddressIsPinned) {
  // This test stands outside the fixture, so it loads the rules itself.
  rules::MustLoad();
  testsupport::TempDir dir;
  auto kit = testsupport::MakeTestCAKit(dir.path(), {"api.lumivale.com"}, {"127.0.0.1"});
  FakeAccountProcess fake({"--token", kToken, "--tls-cert", kit.file("server-b.pem"), "--tls-key",
                           kit.file("server-b.key")},
                          "api.lumivale.com");
  fake.Control({{"op", "intel"}, {"bundle", {{"b.example", "adult"}}}, {"lookup", {{"l.example", "ads"}}}});
  std::vector<std::string> failures;
  Options o;
  o.api = fake.URL();
  o.token = kToken;
  o.dir = fs::path(dir.path()) / "intel";
  o.transport.ca_file = kit.file("roots.pem");
  // Sends the real host name to the fake's port on loopback, so the name check and the pin rule
  // for that name apply as they would in use.
  o.transport.resolve = {"api.lumivale.com:" + std::to_string(fake.Port()) + ":127.0.0.1"};
  // The server presents the "server-b" certificate, so a pin for "ca-a" cannot match although the
  // root file is supplied.
  o.transport.pins = std::vector<std::string>{kit.pins.at("ca-a")};
  o.on_pin_failure = [&](const std::string& s) { failures.push_back(s); };
  {
    Client c(o);
    EXPECT_TRUE(Is(c.RefreshBundle().error(), trust::ErrNotPinned));
    EXPECT_EQ(c.Category({}, "l.example"), "");
  }
  // One entry for the bundle download and one for the lookup. Category itself just returns an
  // empty result, so the callback is what reveals its failure.
  EXPECT_EQ(failures, (std::vector<std::string>{"api.lumivale.com", "api.lumivale.com"}));
  // With the matching pin and all else unchanged both requests succeed, which shows that the pin
  // alone caused the failures.
  o.transport.pins = std::vector<std::string>{kit.pins.at("ca-b")};
  Client ok(o);
  EXPECT_TRUE(ok.RefreshBundle());
  EXPECT_EQ(ok.Category({}, "b.example"), "adult");
  EXPECT_EQ(ok.Category({}, "l.example"), "ads");
}

}  // namespace
}  // namespace vigrel::intel
