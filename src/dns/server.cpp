// The query pipeline: what the server does with one message.
#include "dns/server_impl.h"
#include "core/findings.h"
#include "dns/doh.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>

#include <charconv>

namespace vigrel::dns {

namespace {

// A Decision may carry a null profile. Returning a static object lets afterDecision bind a
// reference either way, without building a profile for each query.
const rules::Profile& emptyProfile() {
  static const rules::Profile p;
  return p;
}

// Lives on front's stack while the decide hook runs. The waiter is made on the first Defer() only,
// because making one builds the loop's io_context, which a query answered inline does not need.
// The returned function holds its own reference to the waiter, so it may be called after this
// object is gone; if Defer() is called twice, both functions complete the same waiter and the
// first call wins.
class Later final : public DecideLater {
 public:
  explicit Later(Loop& loop) : loop_(loop) {}
  std::function<void(Decision)> Defer() override {
    if (!waiter) waiter = Waiter<Decision>::Make(loop_);
    return [w = waiter](Decision d) { w->complete(std::move(d)); };
  }
  std::shared_ptr<Waiter<Decision>> waiter;

 private:
  Loop& loop_;
};

// A length of 0 means no reply could be written, and becomes nullopt so that nothing is sent.
std::optional<Bytes> finishReply(Bytes out, std::size_t n) {
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

// Room for any locally made reply: header, a question, one SOA or a few
// address records, well under this.
constexpr std::size_t kLocalReplyRoom = 1024;

}  // namespace

bool PrivateClient(const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  if (a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast()) return true;
  auto b = a.Bytes();
  return a.Is4() && b[0] == 100 && (b[1] & 0xC0) == 64;
}

// ---------------------------------------------------------------------------
// Answers

std::size_t blockedReply(bool bypass, const Header& req, const Question& q,
                         std::span<std::uint8_t> buf) noexcept {
  constexpr std::uint32_t kBlockTTL = 60;
  // A bypass name, or a query for anything but an address, falls through to NXDOMAIN; other
  // blocked names get a zero address of the type asked for.
  if (!bypass && (q.type == wire::TypeA || q.type == wire::TypeAAAA)) {
    Answer a;
    a.type = q.type;
    a.cls = wire::ClassIN;
    a.ttl = kBlockTTL;  // the address stays all zero: 0.0.0.0 or ::
    return reply(req, &q, wire::RcodeNoError, std::span(&a, 1), false, buf);
  }
  return reply(req, &q, wire::RcodeNXDomain, {}, true, buf);
}

// One zero address among the records is enough for true, and other record types such as CNAME are
// skipped. An answer that cannot be read to its last record counts as not filtered, even if a zero
// address came earlier.
bool filteredUpstream(std::span<const std::uint8_t> answer, std::uint16_t qtype) noexcept {
  if (qtype != wire::TypeA && qtype != wire::TypeAAAA) return false;
  auto p = ParseToAnswers(answer);
  if (!p) return false;
  Reader r(answer, p->answers);
  bool filtered = false;
  for (unsigned i = 0; i < p->header.ancount; ++i) {
    Record rec;
    if (!ReadRecord(r, &rec)) return false;
    auto d = answer.subspan(rec.rdata, rec.rdlen);
    if (rec.type == wire::TypeA) {
      filtered |= d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0;
    } else if (rec.type == wire::TypeAAAA) {
      bool head = std::all_of(d.begin(), d.begin() + 10, [](std::uint8_t x) { return x == 0; });
      bool tail = d[12] == 0 && d[13] == 0 && d[14] == 0 && d[15] == 0;
      bool zero = head && d[10] == 0 && d[11] == 0;
      bool mapped = head && d[10] == 0xFF && d[11] == 0xFF;
      filtered |= tail && (zero || mapped);
    }
  }
  return filtered;
}

// An A query for example.com without an OPT record gives "example.com|1|1|false". The EDNS part
// keeps answers to queries with and without that record apart. Types and classes have at most five
// digits (65535), so the eight-byte buffer is enough.
void cacheKey(std::string_view host, const Question& q, bool edns, std::string& out) {
  // "%s|%d|%d|%t", by hand: this runs for every forwarded query.
  char num[8];
  out.assign(host);
  out.push_back('|');
  out.append(num, std::to_chars(num, num + sizeof num, q.type).ptr);
  out.push_back('|');
  out.append(num, std::to_chars(num, num + sizeof num, q.cls).ptr);
  out.append(edns ? "|true" : "|false");
}

// ---------------------------------------------------------------------------
// Server::Impl: handle

const std::string& Server::Impl::clientLabel(Query& q) {
  if (!q.client_done) {
    q.client_done = true;
    q.client.clear();
    if (q.client_ip && !q.client_ip->IsLoopback()) q.client = q.client_ip->String();
  }
  return q.client;
}

void Server::Impl::block(std::string_view host, std::string_view category, std::string_view reason,
                         std::string_view client, std::string_view action,
                         std::string_view profile) {
  if (!hooks.on_block) return;
  // Most records are repeats the owner drops at once: each thread fills one
  // record in place, so a blocked answer costs no allocation for it.
  thread_local Block b;
  // Every field has to be set on each call, since the record still holds the values of this
  // thread's previous one. For the same reason the hook must copy whatever it wants to keep after
  // it returns.
  b.at = clock.Now();
  b.host = host;
  b.category = category;
  b.reason = reason;
  b.client = client;
  b.action = action;
  b.profile = profile;
  hooks.on_block(b);
}

void Server::Impl::noteAnswers(std::string_view host, std::span<const std::uint8_t> answer) {
  if (!hooks.on_answer) return;
  auto p = ParseToAnswers(answer);
  if (!p) return;
  Reader r(answer, p->answers);
  std::vector<IPAddr> addrs;
  for (unsigned i = 0; i < p->header.ancount; ++i) {
    Record rec;
    // An unreadable record ends the walk, but the addresses collected before it are still
    // reported.
    if (!ReadRecord(r, &rec)) break;
    if (rec.type == wire::TypeA) {
      addrs.push_back(IPAddr::V4(answer.subspan(rec.rdata).first<4>()));
    } else if (rec.type == wire::TypeAAAA) {
      addrs.push_back(IPAddr::V6(answer.subspan(rec.rdata).first<16>()));
    }
  }
  if (!addrs.empty()) hooks.on_answer(host, addrs);
}

bool Server::Impl::cacheHit(std::span<const std::uint8_t> msg, const Question& question,
                            std::string_view host, std::uint16_t id, bool edns, std::string& key,
                            Bytes& out) {
  cacheKey(host, question, edns, key);
  if (!cache.get(key, out)) return false;
  // The cached bytes were stored for an earlier query, so this query's ID has to replace theirs or
  // the client would not accept the reply.
  setID(out, id);
  matchQuestion(out, msg);
  return true;
}

// Does everything that needs no waiting. Reply means out holds the finished message and Drop means
// send nothing; any other value must be passed to rest with the same q, which then holds the
// parsed question, the host and whatever the decision has filled in so far.
Next Server::Impl::front(Loop& loop, std::span<const std::uint8_t> msg, std::size_t limit, Query& q,
                         Bytes& out) {
  served.fetch_add(1, std::memory_order_relaxed);
  Reader r(msg);
  // Messages that are themselves responses are dropped, as answering them could set two servers
  // replying to each other without end.
  if (!ReadHeader(r, q.hdr) || q.hdr.QR()) return Next::Drop;
  std::array<std::uint8_t, kLocalReplyRoom> buf;
  auto local = [&](std::size_t n) {
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n ? Next::Reply : Next::Drop;
  };
  // The question may not have been parsed here, so the reply is built without one. The opcode is
  // checked after this so that its reply can carry the question.
  if (q.hdr.qdcount != 1 || !ReadQuestion(r, &q.q)) {
    return local(reply(q.hdr, nullptr, wire::RcodeFormErr, {}, false, buf));
  }
  if (q.hdr.Opcode() != 0) return local(reply(q.hdr, &q.q, wire::RcodeNotImp, {}, false, buf));

  // AppendNormalized adds to the string, and a reused Query may still hold the previous host.
  q.host.clear();
  AppendNormalized(q.q.name, q.host);
  if (q.host == HealthCheckName) {
    if (q.q.type == wire::TypeA) {
      Answer a;
      a.addr = {127, 0, 0, 1};
      return local(reply(q.hdr, &q.q, wire::RcodeNoError, std::span(&a, 1), false, buf));
    }
    // Other types get an empty NOERROR instead of NXDOMAIN, which would say that the name does not
    // exist at all.
    return local(reply(q.hdr, &q.q, wire::RcodeNoError, {}, true, buf));
  }

  Later later(loop);
  auto d = hooks.decide(q.host, later);
  if (d) {
    // The hook may call Defer() and still decide at once. The unused waiter must then leave the
    // loop's list, and give up its work guard, which would otherwise keep run() from returning.
    if (later.waiter) later.waiter->abandon();
    q.decision = std::move(*d);
  } else if (later.waiter) {
    q.pending = std::move(later.waiter);
    return Next::Decide;
  } else {
    // Neither a decision nor a promise of one: nothing sound to answer.
    return local(reply(q.hdr, &q.q, wire::RcodeServFail, {}, false, buf));
  }
  return afterDecision(msg, limit, q, out);
}

// Reached from front when the decision came at once and from rest when it was deferred, so both
// take the same steps. It never returns Decide.
Next Server::Impl::afterDecision(std::span<const std::uint8_t> msg, std::size_t limit, Query& q,
                                 Bytes& out) {
  std::array<std::uint8_t, kLocalReplyRoom> buf;
  auto local = [&](std::size_t n) {
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n ? Next::Reply : Next::Drop;
  };
  const rules::Verdict& v = q.decision.verdict;
  const rules::Profile& profile = q.decision.profile ? *q.decision.profile : emptyProfile();
  if (!v.allow) {
    if (hooks.on_block) block(q.host, v.category, v.reason, clientLabel(q), "", profile.id);
    bool bypass = v.category == category::kBypass || v.category == category::kVPN;
    return local(blockedReply(bypass, q.hdr, q.q, buf));
  }
  // A flagged lookup is recorded but still allowed, so it goes on to on_allow and gets a normal
  // answer.
  if (v.flag && hooks.on_block) block(q.host, v.category, v.reason, clientLabel(q), ActionFlagged, profile.id);
  if (hooks.on_allow) hooks.on_allow(q.host);

  if (auto target = rules::AnswerTarget(q.host, profile)) {
    // Only address queries are redirected. Other types get an empty answer, so the real name's
    // records are not handed out beside the target's addresses.
    if (q.q.type != wire::TypeA && q.q.type != wire::TypeAAAA) {
      return local(reply(q.hdr, &q.q, wire::RcodeNoError, {}, true, buf));
    }
    q.target = std::move(*target);
    // A target the cache holds is answered at once, like any cached name.
    TargetQuery t;
    if (targetQuery(q, t) && cacheHit(t.msg, t.q, t.host, q.hdr.id, false, q.key, out)) {
      auto r = targetReply(q, out, limit);
      // targetReply reads out while building its reply in a buffer of its own, so out is replaced
      // only once that is done.
      if (!r) return Next::Drop;
      out = std::move(*r);
      return Next::Reply;
    }
    return Next::SafeSearch;
  }

  q.net = hooks.network ? hooks.network() : nullptr;
  // Tested before the cache, so a name in the network's search domains is asked of its servers and
  // not answered from a cached entry here.
  if (q.net && !q.net->servers.empty() && rules::IsLocal(q.host, q.net->search_domains)) {
    return Next::Local;
  }
  bool edns = q.edns >= 0 ? q.edns != 0 : hasEDNS(msg);
  if (cacheHit(msg, q.q, q.host, q.hdr.id, edns, q.key, out)) {
    // Runs on the whole answer, before truncate may shorten it to the client's limit.
    noteAnswers(q.host, out);
    auto n = truncate(out, out.size(), limit);
    if (!n) return Next::Drop;
    out.resize(*n);
    return Next::Reply;
  }
  return Next::Forward;
}

// The coroutine keeps only a view of msg and a reference to q, so the caller must keep both alive
// until it finishes.
asio::awaitable<std::optional<Bytes>> Server::Impl::rest(Loop& loop, std::span<const std::uint8_t> msg,
                                                         std::size_t limit, Query& q, Next next) {
  if (next == Next::Decide) {
    auto d = co_await q.pending->wait();
    q.pending.reset();
    // No value means the wait was cancelled, as when the loop stops, and the query ends without a
    // reply.
    if (!d) co_return std::nullopt;
    q.decision = std::move(*d);
    Bytes out;
    next = afterDecision(msg, limit, q, out);
    if (next == Next::Reply) co_return out;
    if (next == Next::Drop) co_return std::nullopt;
  }
  if (next == Next::SafeSearch) co_return co_await safeSearch(loop, limit, q);
  // servers is a reference used across the awaits below, so the empty list must be static; the
  // other list is kept alive by q.net.
  static const std::vector<std::string> none;
  const auto& servers = q.net ? q.net->servers : none;
  // If the network's servers give no answer, control falls through to forward, which is handed the
  // same servers.
  if (next == Next::Local) {
    auto answer = co_await exchangeLocal(loop, msg, servers, socket_mark);
    if (answer) {
      noteAnswers(q.host, *answer);
      auto n = truncate(*answer, answer->size(), limit);
      if (!n) co_return std::nullopt;
      answer->resize(*n);
      co_return std::move(*answer);
    }
  }
  auto answer = co_await forward(loop, msg, q.hdr.id, servers, q.q, q.host, clientLabel(q));
  if (answer) {
    noteAnswers(q.host, *answer);
    auto n = truncate(*answer, answer->size(), limit);
    if (!n) co_return std::nullopt;
    answer->resize(*n);
    co_return std::move(*answer);
  }
  logf("lookups failing: {}", answer.error());
  Bytes out(kLocalReplyRoom);
  std::size_t n = reply(q.hdr, &q.q, wire::RcodeServFail, {}, false, out);
  co_return finishReply(std::move(out), n);
}

asio::awaitable<std::optional<Bytes>> Server::Impl::handle(Loop& loop, std::span<const std::uint8_t> msg,
                                                           std::size_t limit, Query& q) {
  Bytes out;
  Next next = front(loop, msg, limit, q, out);
  if (next == Next::Reply) co_return out;
  if (next == Next::Drop) co_return std::nullopt;
  co_return co_await rest(loop, msg, limit, q, next);
}

namespace {

std::optional<Bytes> servfailFor(const Query& q) {
  Bytes out(kLocalReplyRoom);
  std::size_t n = reply(q.hdr, &q.q, wire::RcodeServFail, {}, false, out);
  return finishReply(std::move(out), n);
}

}  // namespace

// False means the target is not a valid name or no query could be built for it. The buffer is
// sized for the header, the longest name and two bytes each of type and class, then cut to the
// length written.
bool Server::Impl::targetQuery(const Query& q, TargetQuery& t) {
  auto name = Name::FromText(q.target + ".");
  if (!name) return false;
  t.q.name = *name;
  t.q.type = q.q.type;
  t.q.cls = wire::ClassIN;
  t.msg.resize(wire::HeaderLen + wire::MaxName + 4);
  t.msg.resize(buildQuery(q.hdr.id, t.q, t.msg));
  if (t.msg.empty()) return false;
  t.host.clear();
  AppendNormalized(t.q.name, t.host);
  return true;
}

// Turns the target's answer into one for the name the client asked about. Only records of the
// queried type are kept, so a CNAME chain leading to the addresses disappears. If none remain, the
// client gets an empty NOERROR; an answer that cannot be parsed becomes SERVFAIL.
std::optional<Bytes> Server::Impl::targetReply(Query& q, std::span<const std::uint8_t> answer, std::size_t limit) {
  constexpr std::uint32_t kMaxSafeSearchTTL = 300;
  auto p = ParseToAnswers(answer);
  if (!p) return servfailFor(q);
  Reader r(answer, p->answers);
  std::vector<Answer> kept;
  for (unsigned i = 0; i < p->header.ancount; ++i) {
    Record rec;
    if (!ReadRecord(r, &rec)) return servfailFor(q);
    if (rec.type != q.q.type) continue;
    Answer a;
    a.type = rec.type;
    a.cls = rec.cls;
    // An upstream TTL of 3600 becomes 300, while one of 60 stays 60.
    a.ttl = std::min(rec.ttl, kMaxSafeSearchTTL);
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(rec.rdata), rec.rdlen, a.addr.begin());
    kept.push_back(a);
  }
  if (hooks.on_answer) {
    std::vector<IPAddr> addrs;
    for (const auto& a : kept) {
      // afterDecision lets only A and AAAA queries get this far, so whatever is not A here is
      // AAAA.
      if (a.type == wire::TypeA) {
        addrs.push_back(IPAddr::V4(std::span<const std::uint8_t, 4>(a.addr.data(), 4)));
      } else {
        addrs.push_back(IPAddr::V6(std::span<const std::uint8_t, 16>(a.addr.data(), 16)));
      }
    }
    hooks.on_answer(q.host, addrs);
  }
  // Each kept record takes no more room than it did upstream, so the
  // upstream answer's size plus the client's question bounds the reply.
  Bytes out(answer.size() + kLocalReplyRoom);
  std::size_t n = reply(q.hdr, &q.q, wire::RcodeNoError, kept, kept.empty(), out);
  if (n == 0) return std::nullopt;
  auto t = truncate(out, n, limit);
  if (!t) return std::nullopt;
  out.resize(*t);
  return out;
}

asio::awaitable<std::optional<Bytes>> Server::Impl::safeSearch(Loop& loop, std::size_t limit, Query& q) {
  TargetQuery t;
  if (!targetQuery(q, t)) co_return servfailFor(q);
  static const std::vector<std::string> none;
  // t lives in this coroutine's frame, which keeps the message and host valid during the await.
  // The server list is empty, so the network's own DNS is not offered for the target.
  auto answer = co_await forward(loop, t.msg, q.hdr.id, none, t.q, t.host, "");
  if (!answer) {
    logf("lookups failing: {}", answer.error());
    co_return servfailFor(q);
  }
  co_return targetReply(q, *answer, limit);
}

void Server::Impl::pinFailure(std::string_view server_name) {
  constexpr std::int64_t kPinNoticePeriod = 600;
  std::int64_t now = UnixMillis(clock.Now()) / 1000;
  std::int64_t last = lastPin.load();
  if (now - last < kPinNoticePeriod) return;
  // Several threads can pass the time check with the same last value; the exchange lets one of
  // them through and the rest return. With a notice at second 1000, a failure at 1599 is dropped
  // and one at 1600 is reported.
  if (!lastPin.compare_exchange_strong(last, now)) return;
  if (hooks.on_pin_failure) hooks.on_pin_failure(server_name);
}

template <class T>
T Server::Impl::runLocal(std::function<asio::awaitable<T>(Loop&)> body) {
  Loop loop;
  loop.setTransient();
  std::optional<T> result;
  asio::co_spawn(
      loop.io(), [&]() -> asio::awaitable<void> { result = co_await body(loop); }, asio::detached);
  loop.io().run();
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Server

Server::Server() = default;
// Defined here because destroying the unique_ptr needs the complete Impl, which server.h only
// declares.
Server::~Server() = default;

std::uint64_t Server::Served() const noexcept { return impl_->served.load(); }
bool Server::Degraded() const noexcept { return impl_->degraded.load(); }
bool Server::Captive() const noexcept { return impl_->captive() != nullptr; }
void Server::ClearCache() { impl_->cache.clear(); }

// The two values are loaded separately, so an update in between can pair an older time with a
// newer count. A stored 0 means no success yet and leaves last_ok at its zero default.
Server::Health Server::UpstreamHealth() const noexcept {
  Health h;
  if (auto ms = impl_->upOK.load(); ms != 0) h.last_ok = FromUnixMillis(ms);
  h.fails = impl_->upFails.load();
  return h;
}

std::optional<Bytes> Server::Handle(std::span<const std::uint8_t> msg, std::size_t limit,
                                    std::string_view client) {
  Loop loop;
  loop.setTransient();
  Query q;
  q.client = client;
  Bytes out;
  Next next = impl_->front(loop, msg, limit, q, out);
  if (next == Next::Reply) return out;
  if (next == Next::Drop) return std::nullopt;
  // Made only when asynchronous work is left, so an inline answer costs no copy.
  Bytes copy(msg.begin(), msg.end());
  std::optional<Bytes> result;
  asio::co_spawn(
      loop.io(),
      [&]() -> asio::awaitable<void> { result = co_await impl_->rest(loop, copy, limit, q, next); },
      asio::detached);
  loop.io().run();
  return result;
}

// Calls doh directly, so the hooks, the cache lookup and the served count are not involved.
// Success means a reply came back; its contents are not examined here.
Status Server::ProbeUpstream() {
  Question q;
  q.name = Name::FromText(ProbeName()).value();
  q.type = wire::TypeA;
  q.cls = wire::ClassIN;
  Bytes query(wire::HeaderLen + wire::MaxName + 4);
  query.resize(buildQuery(0, q, query));
  auto r = impl_->runLocal<Result<Bytes>>([&](Loop& loop) { return impl_->doh(loop, query); });
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

std::function<std::optional<Decision>(std::string_view, DecideLater&)> ClassifyWith(
    std::shared_ptr<const rules::Settings> settings) {
  // The profile is copied and indexed once, before it becomes const. After that every decision
  // shares the same object, so concurrent calls only read it.
  auto indexed = std::make_shared<rules::Profile>(settings ? settings->Profile("") : rules::Profile{});
  rules::IndexLists(*indexed);
  std::shared_ptr<const rules::Profile> profile = std::move(indexed);
  return [profile](std::string_view host, DecideLater&) -> std::optional<Decision> {
    return Decision{rules::ClassifyProfile(host, WallTime{}, "", *profile), profile};
  };
}

Result<std::unique_ptr<Server>> New(std::vector<Upstream> upstreams, Hooks hooks, const ServerOptions& options) {
  if (!hooks.decide) return Fail(Error("dns server without a decision"));
  std::unique_ptr<Server> s(new Server());
  // Impl keeps a reference to the clock, so one passed in the options must outlive the server.
  s->impl_ = std::make_unique<Server::Impl>(*s, std::move(hooks), options.clock ? *options.clock : SystemClock());
  s->impl_->socket_mark = options.socket_mark;
  ExchangerFactory make = options.make_exchanger;
  if (!make) {
    make = [mark = options.socket_mark](const Upstream& u, PinNotifier notify) -> Result<std::shared_ptr<Exchanger>> {
      DoHOptions o;
      o.socket_mark = mark;
      auto d = NewDoH(u, std::move(notify), o);
      if (!d) return Fail(std::move(d).error());
      return std::shared_ptr<Exchanger>(std::move(*d));
    };
  }
  if (upstreams.empty()) upstreams = DefaultUpstreams();
  Server::Impl* impl = s->impl_.get();
  for (const auto& u : upstreams) {
    // The raw pointer stays good when the Server's unique_ptr is moved, because Impl itself stays
    // where it is on the heap.
    auto ex = make(u, [impl](std::string_view name) { impl->pinFailure(name); });
    // Returning here destroys the half-built server along with the exchangers already made.
    if (!ex) return Fail(std::move(ex).error());
    s->impl_->upstreams.push_back(std::move(*ex));
  }
  return s;
}

}  // namespace vigrel::dns
