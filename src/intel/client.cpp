// The threat client: bundle, cache, shared online lookups, and their files.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "intel/intel.h"
#include "intel/suffixes.h"
#include "net/request.h"
#include "rules/hostname.h"
#include "trust/pins.h"

namespace vigrel::intel {
namespace {

constexpr std::string_view kBundleFile = "bundle.bin";
constexpr std::string_view kETagFile = "bundle.bin.etag";
constexpr std::string_view kLookupsFile = "lookups.json";

// What is known about one prefix.
struct Cached {
  std::vector<LookupAnswer::Known> hashes;  // sorted by hash; empty: none known
  WallTime expires;
  // Set for answers of this process, which expire by the monotonic clock;
  // entries read from the file expire by the wall clock.
  std::optional<MonoTime> expires_mono;

  bool Live(WallTime now, MonoTime mono) const {
    return expires_mono ? mono < *expires_mono : now < expires;
  }
  std::string_view Find(std::uint64_t h) const {
    auto it = std::lower_bound(hashes.begin(), hashes.end(), h,
                               [](const LookupAnswer::Known& k, std::uint64_t v) { return k.hash < v; });
    if (it != hashes.end() && it->hash == h) return it->category;
    return {};
  }
};

// One query waiting for the online lookups of its prefixes.
struct Waiter {
  int remaining = 0;
  std::array<std::uint64_t, kMaxSuffixes> hashes{};
  std::size_t nhashes = 0;
  std::string known;  // what the bundle and the cache gave before the lookup
  std::function<void(std::string)> done;
};

struct Flight {
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// A prefix key of lookups.json: 1 to 8 hex digits.
bool parsePrefix(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// A hash text exactly as the client writes it: 16 lower-case hex digits.
bool parseHashText(std::string_view s, std::uint64_t& out) {
  if (s.size() != 16) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

// A member of a small object: the exact name, else one equal ignoring case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return it.value().is_null() ? nullptr : &it.value();
    if (EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded && !folded->is_null() ? folded : nullptr;
}

// lookups.json: any type error discards the whole file. Read with a map
// based document: it holds up to 20,000 members, and an insertion-ordered
// one looks every key up linearly while parsing.
Result<std::unordered_map<std::uint32_t, Cached>> decodeLookups(std::string_view text, WallTime now) {
  if (auto st = CheckJSONDepth(text); !st) return Fail(Wrap(st.error(), "lookups"));
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Failf("lookups: not JSON");
  std::unordered_map<std::uint32_t, Cached> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Failf("lookups: not an object");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) continue;
    if (!v.is_object()) return Failf("lookups: entry is not an object");
    Cached c;
    if (const auto* m = member(v, "m")) {
      if (!m->is_object()) return Failf("lookups: m is not a table");
      for (auto h = m->begin(); h != m->end(); ++h) {
        if (!h.value().is_null() && !h.value().is_string()) return Failf("lookups: category is not a text");
        std::uint64_t hash;
        if (!parseHashText(h.key(), hash)) continue;  // could never match a hash
        // The table is sorted by key, and so by hash for these keys.
        c.hashes.push_back({hash, h.value().is_string() ? h.value().get<std::string>() : std::string()});
      }
    }
    if (const auto* x = member(v, "x")) {
      if (!x->is_string()) return Failf("lookups: x is not a time");
      auto t = ParseRFC3339(x->get<std::string>());
      if (!t) return Fail(t.error());
      c.expires = *t;
    }
    std::uint32_t prefix;
    if (!parsePrefix(it.key(), prefix) || !(now < c.expires)) continue;
    out[prefix] = std::move(c);
  }
  return out;
}

std::string trimSlash(std::string api) {
  if (!api.empty() && api.back() == '/') api.pop_back();
  return api;
}

}  // namespace

struct Client::State {
  explicit State(Options opts) : o(std::move(opts)) {
    // Lookups share one engine (HTTP/2, kept connections); whether one is
    // pinned follows its address, as for every account request.
    auto plain = std::make_shared<net::RequestTLS>();
    // Read once for every lookup connection; a test's authorities stand
    // in place of the system's, as for the account client.
    plain->roots = std::make_shared<net::RootStore>(o.transport.ca_file, true);
    plain->resolve = o.transport.resolve;
    auto pinned = std::make_shared<net::RequestTLS>(*plain);
    std::vector<std::string> pins = o.transport.pins ? *o.transport.pins
                                                     : std::vector<std::string>(trust::AccountPins.begin(),
                                                                                trust::AccountPins.end());
    pinned->pins = std::make_shared<const trust::PinVerifier>(
        pins, [notify = o.on_pin_failure](std::string_view server) {
          if (notify) notify(std::string(server));
        });
    tls_plain = std::move(plain);
    tls_pinned = std::move(pinned);
    engine = std::make_unique<net::HttpsEngine>();
  }

  Options o;  // api and token are guarded by mu
  mutable std::mutex mu;
  std::shared_ptr<const Bundle> bundle;
  std::string etag;
  std::unordered_map<std::uint32_t, Cached> cache;
  std::unordered_map<std::uint32_t, std::shared_ptr<Flight>> inflight;
  bool dirty = false;

  bool stopping = false;  // guarded by mu
  int running = 0;        // lookups under way, guarded by mu
  // Lookups that may start now, and when that was last topped up.
  double tokens = kMaxFetchesPerSecond;  // guarded by mu
  std::optional<MonoTime> refilled;      // guarded by mu

  // Takes one start from the per-second budget, if there is one left.
  bool takeStartLocked() {
    MonoTime now = o.clock->Mono();
    if (refilled) {
      double secs = std::chrono::duration<double>(now - *refilled).count();
      if (secs > 0) tokens = std::min<double>(kMaxFetchesPerSecond, tokens + secs * kMaxFetchesPerSecond);
    }
    refilled = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
  std::condition_variable idle;

  std::shared_ptr<const net::RequestTLS> tls_plain, tls_pinned;
  std::unique_ptr<net::HttpsEngine> engine;

  bool offline() const { return o.offline && o.offline(); }

  account::HTTPOptions httpOptions(const std::string& api, std::chrono::milliseconds limit) const {
    account::HTTPOptions h;
    h.pin = !o.no_pin && account::PinsAddress(api);
    if (h.pin) {
      h.pins = o.transport.pins ? *o.transport.pins
                                : std::vector<std::string>(trust::AccountPins.begin(), trust::AccountPins.end());
      h.on_pin_failure = o.on_pin_failure;
    }
    h.timeout = limit;
    h.ca_file = o.transport.ca_file;
    h.resolve = o.transport.resolve;
    return h;
  }

  Result<account::HTTPResponse> send(const std::string& api, std::chrono::milliseconds limit,
                                     const account::HTTPRequest& req) {
    if (o.http) return o.http->Do(req);
    account::HTTPClient c(httpOptions(api, limit));
    return c.Do(req);
  }

  // Merges what the cache now knows for w's hashes into w's answer.
  std::string answerLocked(const Waiter& w) const {
    std::string_view result = w.known;
    WallTime now = o.clock->Now();
    MonoTime mono = o.clock->Mono();
    for (std::size_t i = 0; i < w.nhashes; ++i) {
      auto it = cache.find(HashPrefix(w.hashes[i]));
      if (it != cache.end() && it->second.Live(now, mono)) {
        result = MoreSevere(result, it->second.Find(w.hashes[i]));
      }
    }
    return std::string(result);
  }

  // The own part of a fetch: one request for the prefixes this call
  // registered, answered on the engine thread.
  void fetch(std::vector<std::uint32_t> own, const std::string& api, const std::string& token) {
    Json list = Json::array();
    for (auto p : own) list.push_back(PrefixText(p));
    Json body = Json::object();
    body["p"] = std::move(list);
    net::Request req;
    req.method = "POST";
    req.url = trimSlash(api) + "/api/vigrel/lookup";
    req.body = EncodeJSON(body) + "\n";
    req.headers = {{"Content-Type", "application/json"},
                   {"User-Agent", "Lumivale-Vigrel/" + o.version},
                   {"Authorization", "Bearer " + token}};
    req.max_body = kMaxLookupAnswer;
    req.timeout = kLookupLimit;
    auto tls = !o.no_pin && account::PinsAddress(api) ? tls_pinned : tls_plain;
    auto done = [this, own](Result<net::Response> r) {
      Result<LookupAnswer> ans = [&]() -> Result<LookupAnswer> {
        if (!r) return Fail(std::move(r).error());
        if (r->status != 200) return Failf("lookup: status {}", r->status);
        return DecodeLookup(r->body);
      }();
      finish(own, ans);
    };
    {
      // Under the lock, so the destructor cannot take the engine away
      // between the check and the hand-over (Submit never calls back).
      std::lock_guard l(mu);
      if (!stopping) {
        net::Send(*engine, std::move(req), std::move(tls), std::move(done));
        return;
      }
    }
    finish(own, Failf("lookup: client closed"));
  }

  void finish(const std::vector<std::uint32_t>& own, const Result<LookupAnswer>& ans) {
    std::vector<std::pair<std::shared_ptr<Waiter>, std::string>> ready;
    {
      std::lock_guard l(mu);
      if (ans) {
        WallTime exp = o.clock->Now() + ans->ttl;
        MonoTime exp_mono = o.clock->Mono() + ans->ttl;
        for (auto p : own) {
          Cached c;
          c.expires = exp;
          c.expires_mono = exp_mono;
          auto it = std::lower_bound(ans->prefixes.begin(), ans->prefixes.end(), p,
                                     [](const auto& e, std::uint32_t v) { return e.first < v; });
          if (it != ans->prefixes.end() && it->first == p) c.hashes = it->second;
          cache[p] = std::move(c);
        }
        if (cache.size() > kCacheHigh) {
          while (cache.size() > kCacheLow) cache.erase(cache.begin());
        }
        dirty = true;
      }
      for (auto p : own) {
        auto it = inflight.find(p);
        if (it == inflight.end()) continue;
        for (auto& w : it->second->waiters) {
          if (--w->remaining == 0) ready.emplace_back(w, std::string());
        }
        inflight.erase(it);
      }
      for (auto& [w, answer] : ready) answer = answerLocked(*w);
    }
    for (auto& [w, answer] : ready) {
      if (w->done) w->done(std::move(answer));
    }
    std::lock_guard l(mu);
    --running;
    idle.notify_all();
  }
};

Client::Client(Options opts) : st_(std::make_shared<State>(std::move(opts))) {}

Client::~Client() {
  std::unique_ptr<net::HttpsEngine> engine;
  {
    std::lock_guard l(st_->mu);
    st_->stopping = true;
    engine = std::move(st_->engine);
  }
  // Lookups still under way end here (as failures), on the engine thread.
  engine.reset();
  std::unique_lock l(st_->mu);
  st_->idle.wait(l, [&] { return st_->running == 0; });
}

void Client::SetAPI(std::string api) {
  std::lock_guard l(st_->mu);
  st_->o.api = std::move(api);
}

void Client::SetToken(std::string token) {
  std::lock_guard l(st_->mu);
  st_->o.token = std::move(token);
}

std::size_t Client::BundleSize() const {
  std::lock_guard l(st_->mu);
  return st_->bundle ? st_->bundle->Len() : 0;
}

std::size_t Client::CacheSize() const {
  std::lock_guard l(st_->mu);
  return st_->cache.size();
}

void Client::Open() {
  State& s = *st_;
  std::lock_guard l(s.mu);
  s.cache.clear();
  s.bundle.reset();
  s.etag.clear();
  if (auto data = ReadFile(s.o.dir / kBundleFile)) {
    if (auto b = ParseBundle(std::move(*data))) s.bundle = std::make_shared<const Bundle>(std::move(*b));
  }
  if (auto tag = ReadFile(s.o.dir / kETagFile)) s.etag = std::string(TrimSpace(*tag));
  if (auto text = ReadFile(s.o.dir / kLookupsFile)) {
    if (auto entries = decodeLookups(*text, s.o.clock->Now())) s.cache = std::move(*entries);
  }
}

Status Client::RefreshBundle(std::stop_token stop) {
  State& s = *st_;
  if (s.offline()) return Ok();
  std::string api, etag;
  bool loaded;
  {
    std::lock_guard l(s.mu);
    api = s.o.api;
    etag = s.etag;
    loaded = s.bundle != nullptr;
  }
  account::HTTPRequest req;
  req.url = trimSlash(api) + "/api/vigrel/bundle";
  req.headers = {{"User-Agent", "Lumivale-Vigrel/" + s.o.version}};
  if (!etag.empty() && loaded) req.headers.emplace_back("If-None-Match", etag);
  req.max_body = kMaxBundle;
  req.stop = stop;
  auto resp = s.send(api, kBundleLimit, req);
  if (!resp) return Fail(std::move(resp).error());
  if (resp->status == 304) return Ok();
  if (resp->status != 200) return Failf("bundle: status {}", resp->status);
  std::string tag(resp->Header("ETag"));
  auto b = ParseBundle(std::move(resp->body));
  if (!b) return Fail(b.error());
  auto bundle = std::make_shared<const Bundle>(std::move(*b));
  auto saved = EnsurePrivateDir(s.o.dir);
  if (saved) saved = WriteFileAtomic(s.o.dir / kBundleFile, bundle->Bytes());
  // The entity tag is advisory: a lost copy only costs one full download.
  if (saved) saved = WriteFileAtomic(s.o.dir / kETagFile, tag, {.sync = false});
  if (!saved) log::Printf("saving the threat bundle: {}", saved.error());
  std::shared_ptr<const Bundle> old;
  {
    std::lock_guard l(s.mu);
    old = std::move(s.bundle);
    s.bundle = std::move(bundle);
    s.etag = std::move(tag);
  }
  return Ok();  // the old bundle is freed here, outside the lock
}

// What the bundle and the cache say about one host, gathered on the stack.
struct Client::Probe {
  std::array<std::uint64_t, kMaxSuffixes> hashes{};
  std::size_t nhashes = 0;
  std::array<std::uint32_t, kMaxSuffixes> missing{};
  std::size_t nmissing = 0;
  std::string known;
  std::string api, token;  // set when an online lookup may follow
};

bool Client::probe(std::string_view host, Probe& pr) const {
  State& s = *st_;
  rules::HostName name(host);
  std::array<std::string_view, kMaxSuffixes> names;
  pr.nhashes = SuffixViews(name.view(), names);
  if (pr.nhashes == 0) return true;
  for (std::size_t i = 0; i < pr.nhashes; ++i) pr.hashes[i] = HostHash(names[i]);
  bool online;
  {
    std::lock_guard l(s.mu);
    std::string_view result;
    if (s.bundle) {
      for (std::size_t i = 0; i < pr.nhashes; ++i) result = MoreSevere(result, s.bundle->Find(pr.hashes[i]));
    }
    WallTime now = s.o.clock->Now();
    MonoTime mono = s.o.clock->Mono();
    for (std::size_t i = 0; i < pr.nhashes; ++i) {
      std::uint32_t p = HashPrefix(pr.hashes[i]);
      auto it = s.cache.find(p);
      if (it != s.cache.end() && it->second.Live(now, mono)) {
        result = MoreSevere(result, it->second.Find(pr.hashes[i]));
      } else if (std::find(pr.missing.begin(), pr.missing.begin() + pr.nmissing, p) ==
                 pr.missing.begin() + pr.nmissing) {
        pr.missing[pr.nmissing++] = p;
      }
    }
    pr.known.assign(result);  // copied while the cache entry is still there
    online = pr.nmissing > 0 && !s.o.token.empty() && result != "csam";
    if (online) {
      pr.token = s.o.token;
      pr.api = s.o.api;
    }
  }
  // Asked outside the lock: the test may take the caller's own.
  return !online || s.offline();
}

bool Client::startLookup(Probe& pr, std::function<void(std::string)> done) {
  State& s = *st_;
  auto w = std::make_shared<Waiter>();
  w->hashes = pr.hashes;
  w->nhashes = pr.nhashes;
  w->known = pr.known;
  w->done = std::move(done);
  std::vector<std::uint32_t> own;
  {
    std::lock_guard l(s.mu);
    for (std::size_t i = 0; i < pr.nmissing; ++i) {
      auto it = s.inflight.find(pr.missing[i]);
      if (it != s.inflight.end()) {
        it->second->waiters.push_back(w);
        ++w->remaining;
      } else {
        own.push_back(pr.missing[i]);
      }
    }
    if (!own.empty()) {
      if (s.running < kMaxFetches && !s.stopping && s.takeStartLocked()) {
        for (auto p : own) {
          auto f = std::make_shared<Flight>();
          f->waiters.push_back(w);
          s.inflight.emplace(p, std::move(f));
          ++w->remaining;
        }
        ++s.running;
      } else {
        own.clear();
      }
    }
    if (w->remaining == 0) return false;
  }
  if (!own.empty()) s.fetch(std::move(own), pr.api, pr.token);
  return true;
}

Client::Started Client::CategoryAsync(std::string_view host, std::function<void(std::string)> done) {
  Probe pr;
  if (probe(host, pr)) return {std::move(pr.known), false};
  std::string known = pr.known;
  bool pending = startLookup(pr, std::move(done));
  return {std::move(known), pending};
}

std::string Client::Category(std::stop_token stop, std::string_view host) {
  Probe pr;
  if (probe(host, pr)) return std::move(pr.known);
  struct Wait {
    std::mutex m;
    std::condition_variable_any cv;
    bool done = false;
    std::string answer;
  };
  auto wait = std::make_shared<Wait>();
  if (!startLookup(pr, [wait](std::string answer) {
        std::lock_guard l(wait->m);
        wait->answer = std::move(answer);
        wait->done = true;
        wait->cv.notify_all();
      })) {
    return std::move(pr.known);
  }
  auto limit = st_->o.lookup_timeout.count() > 0 ? st_->o.lookup_timeout : kLookupWait;
  std::unique_lock l(wait->m);
  if (wait->cv.wait_for(l, stop, limit, [&] { return wait->done; })) return wait->answer;
  return std::move(pr.known);  // the lookup goes on and serves later queries
}

void Client::Save() {
  State& s = *st_;
  std::map<std::string, Json> entries;
  {
    std::lock_guard l(s.mu);
    if (!s.dirty) return;
    WallTime now = s.o.clock->Now();
    MonoTime mono = s.o.clock->Mono();
    for (const auto& [prefix, c] : s.cache) {
      if (!c.Live(now, mono)) continue;
      Json e = Json::object();
      if (!c.hashes.empty()) {
        Json m = Json::object();
        for (const auto& k : c.hashes) m[HashText(k.hash)] = k.category;  // hashes are sorted
        e["m"] = std::move(m);
      }
      e["x"] = FormatRFC3339(c.expires);
      entries.emplace(PrefixText(prefix), std::move(e));
    }
    s.dirty = false;
  }
  // Written member by member: the entries are already in key order, and an
  // ordered JSON object would look each key up again on insertion.
  std::string text = "{";
  for (const auto& [k, v] : entries) {
    if (text.size() > 1) text += ',';
    text += EncodeJSON(Json(k));
    text += ':';
    text += EncodeJSON(v);
  }
  text += '}';
  auto st = EnsurePrivateDir(s.o.dir);
  if (st) st = WriteFileAtomic(s.o.dir / kLookupsFile, text);
  if (!st) log::Printf("saving the threat lookups: {}", st.error());
}

}  // namespace vigrel::intel
