/*
 * Carries DNS queries as HTTP/2 streams over TLS connections kept per event loop. Exchange looks
 * up the loop's LoopConns, which wraps the query in an Ex and places it on a ready Conn or queues
 * it while one dials. A Conn connects, shakes hands and drives an nghttp2 session whose callbacks
 * fill in the Ex, until finishStream turns it into an answer or an error. A sweep timer fails late
 * exchanges and closes idle connections. The state of one loop is used on that loop's thread
 * without locks; the loop table, the generation, the count of open connections and the HTTP/1.1
 * flag are shared by all loops.
 */
#include "dns/doh_h2.h"

#include "dns/server_impl.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <deque>

#include "core/socket_mark.h"
#include "core/strings.h"
#include "trust/pins.h"

namespace vigrel::dns {

namespace {

using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kExchangeLimit = std::chrono::seconds(5);  // dial, handshake and answer
constexpr auto kConnectLimit = std::chrono::seconds(3);   // one dial over the bootstrap addresses
constexpr auto kIdleLimit = std::chrono::seconds(60);
// Deadlines are checked at this interval, so a timeout may be reported about 100 ms after the five
// seconds are over.
constexpr auto kSweepBusy = std::chrono::milliseconds(100);
constexpr auto kSweepIdle = std::chrono::seconds(1);
constexpr std::size_t kMaxAnswer = 65535;
constexpr std::size_t kDNSHeader = 12;
constexpr std::size_t kReadBuffer = 16384;
constexpr std::size_t kSpareExchanges = 256;
// 1,048,576 bytes, room for sixteen answers of the largest size at once; HTTP/2 starts with a
// window of 65,535.
constexpr std::int32_t kWindow = 1 << 20;

SteadyTime now() { return std::chrono::steady_clock::now(); }

// The entry points at the caller's text, and the flags make nghttp2 keep those pointers instead of
// copying. Name and value must therefore outlive the sending of the request.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

// One exchange. Kept for reuse by its loop, so a query costs no allocation
// once the loop is warm.
struct H2Client::Ex {
  Bytes query;
  ExchangeDone done;
  SteadyTime deadline{};
  Bytes body;
  // 0 until a final status arrives, which is how "no answer" is told from an answer with an error.
  int status = 0;
  bool capped = false;   // the answer reached kMaxAnswer; the rest is refused
  bool retried = false;  // refused once by a server going away, sent again
  std::int32_t stream = -1;
  Conn* conn = nullptr;
  std::size_t slot = 0;   // place in conn->active
  std::size_t owned = 0;  // place in LoopConns::owned
  // Bytes of query already handed to nghttp2; goes back to 0 when the query is sent again.
  std::size_t sent = 0;
  // The content-length digits. nghttp2 points to them until a later flush sends the request, so a
  // local buffer in submit would be gone too early.
  char length[8];
};

// One TLS connection with its HTTP/2 session. Pending handlers hold a shared_ptr to it, so it
// outlives close; they check for Closed and return.
struct H2Client::Conn : std::enable_shared_from_this<Conn> {
  // Dialing covers both the TCP connect and the TLS handshake. Handshaken waits for the server's
  // SETTINGS, Ready takes queries, and Closed is final.
  enum class State { Dialing, Handshaken, Ready, Closed };

  Conn(std::shared_ptr<LoopConns> o, asio::io_context& io, std::uint64_t g);
  ~Conn() { deleteSession(); }

  void start();
  asio::awaitable<void> dial();
  void dialFailed(Error e);
  bool usable() const;
  void submit(Ex* ex);
  void scheduleFlush();
  void flush();
  void read();
  void received(std::size_t n);
  void fail(const std::string& detail);
  void close();
  void remove(Ex* ex);
  void deleteSession() {
    if (session) nghttp2_session_del(session);
    session = nullptr;
  }
  std::uint32_t streamLimit() const;

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                          nghttp2_data_source* src, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self);
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                    void* self);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onClose(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* self);

  // The owner holds this Conn in conns as well; LoopConns::closed breaks that cycle by taking it
  // out.
  std::shared_ptr<LoopConns> owner;
  H2Client& client;
  asio::io_context& io;
  asio::ssl::stream<tcp::socket> tls;
  asio::steady_timer timer;
  // The client's generation at the time of dialling. Reset raises the client's number, after which
  // this connection gets no new queries and closes once it is empty.
  const std::uint64_t gen;
  State state = State::Dialing;
  bool timed_out = false;
  bool goaway = false;
  // True while wbuf is being sent; the buffer must not change until the write completes.
  bool writing = false;
  bool flush_posted = false;
  nghttp2_session* session = nullptr;
  std::vector<Ex*> active;
  std::string peer;
  SteadyTime idle_since = now();
  std::unique_ptr<std::uint8_t[]> rbuf{new std::uint8_t[kReadBuffer]};
  Bytes wbuf;
};

// The exchanges and connections of one loop. An Ex belongs to owned while in use and to spare in
// between; waiting and Conn::active hold plain pointers to it, which must be dropped before it is
// recycled.
struct H2Client::LoopConns final : Cancellable, std::enable_shared_from_this<LoopConns> {
  LoopConns(H2Client& c, Loop& l) : client(c), loop(l), sweep(l.io()) {}

  Ex* make(Bytes query, ExchangeDone done);
  void recycle(Ex* ex);
  void place(Ex* ex);
  void drain();
  void finish(Ex* ex, Result<Bytes> r);
  void finishStream(Ex* ex, std::uint32_t code, const std::string& detail);
  Error transport(const std::string& detail) const {
    return Errorf("Post {}: {}", Quote(client.target_.url), detail);
  }
  void dialed(Conn* c);
  void dialFailed(Conn* c, const Error& e);
  void closed(Conn* c);
  void toHttp1();
  void armSweep();
  void onSweep();
  void cancel() override;

  H2Client& client;
  Loop& loop;
  asio::steady_timer sweep;
  bool sweeping = false;
  // Set once by cancel; later exchanges fail without a dial.
  bool dead = false;
  bool registered_once = false;
  // Completions reached inside the HTTP/2 library's callbacks run after it
  // returns: a completion may stop the loop, which closes sessions.
  int in_session = 0;
  std::vector<std::pair<ExchangeDone, Result<Bytes>>> deferred;
  void runDeferred() {
    while (!deferred.empty()) {
      // The batch is moved out before it is walked, so an entry added by a completion cannot
      // disturb the iteration; the outer loop picks it up.
      auto batch = std::move(deferred);
      deferred.clear();
      for (auto& [done, r] : batch) done(std::move(r));
    }
  }
  std::vector<std::shared_ptr<Conn>> conns;
  std::deque<Ex*> waiting;
  std::vector<std::unique_ptr<Ex>> spare;
  std::vector<std::unique_ptr<Ex>> owned;  // every Ex made, for the teardown
};

// ---------------------------------------------------------------------------
// Exchanges of one loop

H2Client::Ex* H2Client::LoopConns::make(Bytes query, ExchangeDone done) {
  std::unique_ptr<Ex> ex;
  if (!spare.empty()) {
    ex = std::move(spare.back());
    spare.pop_back();
  } else {
    ex = std::make_unique<Ex>();
  }
  ex->query = std::move(query);
  ex->done = std::move(done);
  ex->deadline = now() + kExchangeLimit;
  // A spare Ex still carries its last exchange, because recycle empties done alone. slot and
  // length are not reset here, as submit fills them in.
  ex->body.clear();
  ex->status = 0;
  ex->capped = ex->retried = false;
  ex->stream = -1;
  ex->conn = nullptr;
  ex->sent = 0;
  Ex* raw = ex.get();
  raw->owned = owned.size();
  owned.push_back(std::move(ex));
  return raw;
}

void H2Client::LoopConns::recycle(Ex* ex) {
  // Removes in constant time: the last entry moves into the gap and learns its new index. With
  // five entries and i = 1, entry 4 moves to place 1.
  const std::size_t i = ex->owned;
  std::unique_ptr<Ex> mine = std::move(owned[i]);
  if (i + 1 != owned.size()) {
    owned[i] = std::move(owned.back());
    owned[i]->owned = i;
  }
  owned.pop_back();
  mine->done = nullptr;
  if (spare.size() < kSpareExchanges) spare.push_back(std::move(mine));
}

// Ends an exchange. The caller must already have taken ex out of waiting or active, and must not
// touch it afterwards. It is recycled before the completion runs, since the completion may start a
// query that takes the same Ex.
void H2Client::LoopConns::finish(Ex* ex, Result<Bytes> r) {
  ExchangeDone done = std::move(ex->done);
  if (r) ex->body = Bytes();  // the answer goes out; a new buffer next time
  recycle(ex);
  if (!done) return;
  if (in_session) {
    deferred.emplace_back(std::move(done), std::move(r));
  } else {
    done(std::move(r));
  }
}

// The answer rules: a status other than 200 is that error; a 200 whose
// body broke off or holds less than a DNS header is short.
void H2Client::LoopConns::finishStream(Ex* ex, std::uint32_t code, const std::string& detail) {
  const std::string& url = client.target_.url;
  // Without a status there was no answer, and detail is the error. Once a status has come, the
  // status and the body decide and detail is dropped.
  if (ex->status == 0) return finish(ex, Fail(transport(detail)));
  if (ex->status != 200) return finish(ex, Failf("{}: status {}", url, ex->status));
  // A capped answer ends with our own CANCEL, so its error code does not count against it.
  if ((code != NGHTTP2_NO_ERROR && !ex->capped) || ex->body.size() < kDNSHeader) {
    return finish(ex, Failf("{}: short response", url));
  }
  Bytes body = std::move(ex->body);
  finish(ex, std::move(body));
}

// Gives ex to a ready connection with a free stream, or queues it and dials if no dial is under
// way. It may complete ex at once when the submit fails, so the caller must not use ex afterwards.
void H2Client::LoopConns::place(Ex* ex) {
  if (client.http1_only_.load(std::memory_order_relaxed) && client.hooks_.http1) {
    ExchangeDone done = std::move(ex->done);
    Bytes q = std::move(ex->query);
    recycle(ex);
    client.hooks_.http1(std::move(q), std::move(done));
    return;
  }
  // Fill the busiest usable connection first: fewer connections, fuller
  // writes.
  Conn* best = nullptr;
  bool dialing = false;
  int usable = 0;
  const std::uint64_t gen = client.gen_.load(std::memory_order_relaxed);
  for (auto& c : conns) {
    // Connections from before a Reset, those the server is winding down and closed ones get no new
    // queries.
    if (c->gen != gen || c->goaway || c->state == Conn::State::Closed) continue;
    if (c->state != Conn::State::Ready) {
      dialing = true;
      continue;
    }
    ++usable;
    // With a limit of 10 and connections holding 3, 7 and 10 streams, the one with 7 is taken.
    if (c->active.size() < c->streamLimit() && (!best || c->active.size() > best->active.size())) best = c.get();
  }
  if (best) {
    best->submit(ex);
  } else {
    waiting.push_back(ex);
    // A loop without a ready connection may dial even at kMaxConnections, since its queries would
    // otherwise have nowhere to go. A loop that has one adds more while the total over all loops
    // is below that limit.
    if (!dialing && (usable == 0 || client.open_.load() < kMaxConnections)) {
      auto c = std::make_shared<Conn>(shared_from_this(), loop.io(), gen);
      conns.push_back(c);
      c->start();
    }
  }
  // The sweep also enforces the deadline of a query that is still queued.
  armSweep();
}

void H2Client::LoopConns::drain() {
  while (!waiting.empty() && !dead) {
    // An unchanged size shows that place queued the query again; without this test a full set of
    // connections would keep the loop spinning.
    const std::size_t before = waiting.size();
    Ex* ex = waiting.front();
    waiting.pop_front();
    place(ex);
    // Placed back at the end: nothing is free now.
    if (waiting.size() == before) break;
  }
}

void H2Client::LoopConns::dialed(Conn*) { drain(); }

void H2Client::LoopConns::dialFailed(Conn* c, const Error& e) {
  // The exchanges waiting for a connection fail with the dial's error
  // unless another connection can still take them.
  bool other = false;
  for (auto& o : conns) other = other || (o.get() != c && o->state != Conn::State::Closed && !o->goaway);
  if (other) return;
  // Swapped out first, because a completion may start a new query that lands in waiting. That one
  // belongs to the next dial and must not fail with this error.
  std::deque<Ex*> failed;
  failed.swap(waiting);
  for (Ex* ex : failed) finish(ex, Fail(e));
}

void H2Client::LoopConns::closed(Conn* c) {
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].get() == c) {
      // Released after this turn: c may be the caller.
      asio::post(loop.io(), [keep = std::move(conns[i])] {});
      // The last entry fills the gap. If c was the last, its pointer is already empty here and is
      // simply popped.
      conns[i] = std::move(conns.back());
      conns.pop_back();
      break;
    }
  }
}

void H2Client::LoopConns::toHttp1() {
  std::deque<Ex*> moved;
  // Swapped out first because place may push onto waiting during the walk.
  moved.swap(waiting);
  for (Ex* ex : moved) place(ex);
}

void H2Client::LoopConns::armSweep() {
  // At most one timer runs. onSweep arms it again while a query or a connection is left, so a loop
  // without either has no timer.
  if (sweeping || dead) return;
  sweeping = true;
  sweep.expires_after(waiting.empty() && conns.empty() ? kSweepIdle : kSweepBusy);
  sweep.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->sweeping = false;
    if (!ec && !self->dead) self->onSweep();
  });
}

// Deadlines and idle connections, checked a few times a second rather than
// with a timer per query.
void H2Client::LoopConns::onSweep() {
  const SteadyTime t = now();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (waiting[i]->deadline > t) continue;
    Ex* ex = waiting[i];
    // Stepping back makes the loop check the element that slides into the gap. At i = 0 the index
    // wraps round, and the loop's ++ brings it back to 0.
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i--));
    finish(ex, Fail(transport("timed out after 5000 ms")));
  }
  const std::uint64_t gen = client.gen_.load(std::memory_order_relaxed);
  // A copy, because close takes the connection out of conns.
  auto all = conns;
  for (auto& c : all) {
    if (c->state == Conn::State::Closed) continue;
    // Collected first, since remove reorders active while it is being walked.
    std::vector<Ex*> late;
    for (Ex* ex : c->active) {
      if (ex->deadline <= t) late.push_back(ex);
    }
    for (Ex* ex : late) {
      c->remove(ex);
      if (c->session && ex->stream > 0) {
        // The Ex is about to be reused. If the stream still pointed to it, late frames and the
        // close callback would write into another query.
        nghttp2_session_set_stream_user_data(c->session, ex->stream, nullptr);
        nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, ex->stream, NGHTTP2_CANCEL);
      }
      finish(ex, Fail(transport("timed out after 5000 ms")));
    }
    if (!late.empty()) c->scheduleFlush();
    if (c->state == Conn::State::Ready && c->active.empty() &&
        (c->gen != gen || c->goaway || t - c->idle_since >= kIdleLimit)) {
      c->close();
    }
  }
  if (!waiting.empty() || !conns.empty()) armSweep();
}

void H2Client::LoopConns::cancel() {
  if (dead) return;
  // Set before any completion runs, so that a completion which starts a new query gets an error
  // instead of a new connection.
  dead = true;
  // Erasing the table entry below may drop the last other reference to this object.
  auto self = shared_from_this();
  loop.remove(this);
  sweep.cancel();
  auto all = conns;
  for (auto& c : all) {
    std::vector<Ex*> active = c->active;
    for (Ex* ex : active) {
      c->remove(ex);
      finish(ex, Fail(transport("client closed")));
    }
    c->close();
  }
  std::deque<Ex*> left;
  left.swap(waiting);
  for (Ex* ex : left) finish(ex, Fail(transport("client closed")));
  conns.clear();
  // Locked after the completions, because one that calls Exchange takes the same mutex. The entry
  // is erased just if it is still this object.
  std::lock_guard l(client.mu_);
  if (auto it = client.loops_.find(&loop); it != client.loops_.end() && it->second == self) client.loops_.erase(it);
}

// ---------------------------------------------------------------------------
// One connection

H2Client::Conn::Conn(std::shared_ptr<LoopConns> o, asio::io_context& i, std::uint64_t g)
    : owner(std::move(o)), client(owner->client), io(i), tls(i, client.ctx_), timer(i), gen(g) {}

// The smaller of the server's limit and our own; 0 without a session, so no query is placed on it.
std::uint32_t H2Client::Conn::streamLimit() const {
  if (!session) return 0;
  const std::uint32_t remote = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return std::min<std::uint32_t>(remote, kMaxStreams);
}

bool H2Client::Conn::usable() const { return state == State::Ready && !goaway; }

void H2Client::Conn::start() {
  // Matched by the decrement in close, which the Closed state lets happen once.
  client.open_.fetch_add(1);
  asio::co_spawn(io, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->dial(); },
                 asio::detached);
}

// Takes the connection from the TCP connect to the queued client SETTINGS. close may run during a
// co_await, so the state is checked again after the waits before anything else is used.
asio::awaitable<void> H2Client::Conn::dial() {
  auto self = shared_from_this();
  const H2Target& t = client.target_;
  // The number of this dial picks the first address: with four addresses, dial 1 tries 1, 2, 3, 0
  // and dial 2 starts at 2. The HTTP/1.1 path draws on the same counter.
  const std::uint64_t k = client.hooks_.dials ? client.hooks_.dials->fetch_add(1) + 1 : 1;
  const std::size_t n = t.addrs.size();
  // The connect limit covers the whole walk over the addresses.
  timer.expires_after(kConnectLimit);
  timer.async_wait([self](const asio::error_code& ec) {
    if (ec || self->state != State::Dialing) return;
    // Closing the socket makes the pending connect end with an error; the flag has it reported as
    // a timeout and stops the walk.
    self->timed_out = true;
    asio::error_code ignored;
    self->tls.lowest_layer().close(ignored);
  });
  // Stands if the loop tries no address at all.
  asio::error_code ec = asio::error::host_unreachable;
  for (std::size_t i = 0; i < n && !timed_out && state == State::Dialing; ++i) {
    asio::error_code parse;
    const auto addr = asio::ip::make_address(t.addrs[(k + i) % n], parse);
    if (parse) {
      ec = parse;
      continue;
    }
    tcp::endpoint ep(addr, t.port);
    auto& sock = tls.lowest_layer();
    asio::error_code ignored;
    // A socket whose connect failed is not used again; the next address may also need the other IP
    // family.
    sock.close(ignored);
    sock.open(ep.protocol(), ec);
    if (ec) continue;
    // Marked between open and connect, so that the first packet already carries the mark.
    MarkSocket(static_cast<std::intptr_t>(sock.native_handle()), t.socket_mark);
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      peer = addr.to_string();
      break;
    }
  }
  if (state == State::Closed) co_return;
  if (timed_out) {
    dialFailed(owner->transport("connection timed out after 3000 ms"));
    co_return;
  }
  if (ec) {
    dialFailed(owner->transport(ec.message()));
    co_return;
  }
  timer.cancel();
  // A query is small and should leave at once instead of waiting to be joined with later data.
  tls.lowest_layer().set_option(tcp::no_delay(true), ec);
  // The handshake and the server's first SETTINGS within the exchange limit.
  timer.expires_after(kExchangeLimit);
  timer.async_wait([self](const asio::error_code& e) {
    if (e || self->state == State::Ready || self->state == State::Closed) return;
    self->fail("TLS handshake timed out");
  });

  SSL* ssl = tls.native_handle();
  in6_addr a6;
  in_addr a4;
  // The TLS server name extension carries host names and not IP addresses, so it is left out for
  // an IP host.
  if (inet_pton(AF_INET, t.host.c_str(), &a4) != 1 && inet_pton(AF_INET6, t.host.c_str(), &a6) != 1) {
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
  }
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (state == State::Closed) co_return;
  if (ec) {
    // The verify result is more telling than the handshake error. A pin refusal comes first so
    // that callers can recognise it, then other certificate faults, then whatever else failed.
    const long verify = SSL_get_verify_result(ssl);
    if (trust::PinVerifier::IsRefusal(verify)) {
      Error refusal = trust::PinVerifier::Refusal(t.host);
      dialFailed(WrapAs(refusal, owner->transport(refusal.message()).message()));
    } else if (verify != X509_V_OK) {
      dialFailed(owner->transport(std::string("TLS: ") + X509_verify_cert_error_string(verify)));
    } else {
      dialFailed(owner->transport("TLS: " + ec.message()));
    }
    co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // A server that picked no protocol leaves the pointer null, which counts as no HTTP/2.
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0) != "h2") {
    // A server without HTTP/2 is served over HTTP/1.1 by the other path.
    client.http1_only_.store(true);
    close();
    // Must follow the setting of the flag: place reads it to send the queued queries over HTTP/1.1
    // instead of dialling again.
    owner->toHttp1();
    co_return;
  }

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::onClose);
  const int rv = nghttp2_session_client_new(&session, cb, this);
  // The session has its own copy of the callbacks.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    dialFailed(owner->transport("http2: session"));
    co_return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  // SETTINGS raises the window of single streams; the window of the whole connection, stream 0,
  // has to be raised separately.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
  state = State::Handshaken;  // ready once the server's SETTINGS arrive
  read();
  // Sends the client preface and the SETTINGS queued above.
  flush();
}

void H2Client::Conn::dialFailed(Error e) {
  if (state == State::Closed) return;
  // Closed before the queries fail, because a completion may start a new one at once, and place
  // must not take this connection for one still dialling.
  close();
  owner->dialFailed(this, e);
}

void H2Client::Conn::submit(Ex* ex) {
  const H2Target& t = client.target_;
  const int len = std::snprintf(ex->length, sizeof ex->length, "%zu", ex->query.size());
  const nghttp2_nv nva[] = {
      header(":method", "POST"),
      header(":scheme", "https"),
      header(":authority", t.authority),
      header(":path", t.path),
      header("content-type", "application/dns-message"),
      header("accept", "application/dns-message"),
      header("content-length", std::string_view(ex->length, static_cast<std::size_t>(len))),
  };
  nghttp2_data_provider body;
  body.source.ptr = ex;
  body.read_callback = &Conn::readBody;
  // ex goes along as the stream's user data, which is how the callbacks find it again.
  const std::int32_t id = nghttp2_submit_request(session, nullptr, nva, std::size(nva), &body, ex);
  // The query never became a stream, so it ends here without entering active.
  if (id < 0) {
    owner->finish(ex, Fail(owner->transport(std::string("http2: ") + nghttp2_strerror(id))));
    return;
  }
  ex->stream = id;
  ex->conn = this;
  ex->slot = active.size();
  active.push_back(ex);
  scheduleFlush();
}

// Takes ex off this connection in constant time by moving the last entry into its slot. It does
// nothing for an Ex that is not on this connection. The idle time starts when the last one leaves.
void H2Client::Conn::remove(Ex* ex) {
  if (ex->conn != this) return;
  Ex* last = active.back();
  active[ex->slot] = last;
  last->slot = ex->slot;
  active.pop_back();
  ex->conn = nullptr;
  if (active.empty()) idle_since = now();
}

// Frames of one loop turn go out together.
void H2Client::Conn::scheduleFlush() {
  if (flush_posted || state == State::Closed) return;
  flush_posted = true;
  asio::post(io, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void H2Client::Conn::flush() {
  if (writing || !session || state == State::Closed) return;
  wbuf.clear();
  // Completions run below may close this connection, so the owner is held by a reference of its
  // own.
  auto keep = owner;
  ssize_t n = 0;
  ++keep->in_session;
  // Gathers about 64 KiB at most; the flush that follows the finished write sends the rest.
  while (wbuf.size() < (1u << 16)) {
    const std::uint8_t* data = nullptr;
    n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    wbuf.insert(wbuf.end(), data, data + n);
  }
  --keep->in_session;
  keep->runDeferred();
  // A completion run just above may have closed the connection and deleted the session.
  if (state == State::Closed || !session) return;
  if (n < 0) return fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
  if (wbuf.empty()) {
    // nghttp2 wants neither direction once the session is over, for instance after a GOAWAY with
    // its last stream done.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) close();
    return;
  }
  writing = true;
  asio::async_write(tls, asio::buffer(wbuf), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
    self->writing = false;
    if (self->state == State::Closed) return;
    if (ec) return self->fail(ec.message());
    // Picks up frames that were queued while this write ran, since flush returns early during a
    // write.
    self->flush();
  });
}

// One read at a time: received has used up rbuf before it starts the next.
void H2Client::Conn::read() {
  tls.async_read_some(asio::buffer(rbuf.get(), kReadBuffer),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                        if (self->state == State::Closed) return;
                        if (ec) return self->fail(ec == asio::error::eof ? "connection closed" : ec.message());
                        self->received(n);
                      });
}

void H2Client::Conn::received(std::size_t n) {
  auto keep = owner;
  ++keep->in_session;
  // The callbacks run inside this call, and in_session makes finish put their completions off
  // until it has returned.
  const ssize_t rv = nghttp2_session_mem_recv(session, rbuf.get(), n);
  --keep->in_session;
  keep->runDeferred();
  if (state == State::Closed) return;
  if (rv < 0) return fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  flush();  // closes a session that has nothing left to do
  if (state != State::Closed && active.empty() && !writing &&
      (goaway || gen != client.gen_.load(std::memory_order_relaxed))) {
    close();
  }
  // Streams refused here, and those waiting for a free one, go out now.
  owner->drain();
  if (state != State::Closed) read();
}

// Ends the connection and its exchanges with detail. An exchange that already has status 200
// reports a short response instead. Queued queries move to another connection if this one was
// ready; otherwise they share the dial's error, unless another connection can take them.
void H2Client::Conn::fail(const std::string& detail) {
  if (state == State::Closed) return;
  std::vector<Ex*> lost = active;
  for (Ex* ex : lost) remove(ex);
  const bool was_ready = state == State::Ready;
  auto keep = owner;
  // Closed before the completions run, so that a query they start does not land on this
  // connection.
  close();
  for (Ex* ex : lost) keep->finishStream(ex, NGHTTP2_INTERNAL_ERROR, detail);
  if (was_ready) {
    keep->drain();
  } else {
    keep->dialFailed(this, keep->transport(detail));
  }
}

// Setting the state first makes a second call do nothing. It completes no exchange itself; fail
// and cancel take theirs off active beforehand.
void H2Client::Conn::close() {
  if (state == State::Closed) return;
  state = State::Closed;
  client.open_.fetch_sub(1);
  asio::error_code ignored;
  timer.cancel();
  tls.lowest_layer().close(ignored);
  deleteSession();
  owner->closed(this);
}

ssize_t H2Client::Conn::readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                                 std::uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* ex = static_cast<Ex*>(src->ptr);
  // nghttp2 may ask several times: a query of 300 bytes with room for 200 goes out as 200 and then
  // 100, the second with the flag that ends the request.
  const std::size_t n = std::min(len, ex->query.size() - ex->sent);
  std::memcpy(buf, ex->query.data() + ex->sent, n);
  ex->sent += n;
  if (ex->sent == ex->query.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Client::Conn::onHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                             void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* ex = static_cast<Ex*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
  // A null ex belongs to an exchange that has already timed out.
  if (!ex || std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") return 0;
  std::int64_t status = 0;
  if (ParseInt(std::string_view(reinterpret_cast<const char*>(value), valuelen), status)) {
    // An interim answer (1xx) is not the answer.
    if (status >= 200) ex->status = static_cast<int>(status);
  }
  return 0;
}

int H2Client::Conn::onData(nghttp2_session* s, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                           std::size_t len, void*) {
  auto* ex = static_cast<Ex*>(nghttp2_session_get_stream_user_data(s, stream));
  if (!ex || ex->capped) return 0;
  const std::size_t room = kMaxAnswer - ex->body.size();
  // With 65,000 bytes stored, room is 535, and a chunk of 1,000 gives its first 535. An answer
  // that fills the limit exactly is capped as well.
  if (len >= room) {
    // What follows the 65,535th byte is not read.
    ex->body.insert(ex->body.end(), data, data + room);
    ex->capped = true;
    // The reset leads to onClose with CANCEL, where capped lets finishStream accept the body.
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    return 0;
  }
  // A delivered answer took its buffer along; one reservation saves a small answer from growing
  // step by step.
  if (ex->body.capacity() == 0) ex->body.reserve(512);
  ex->body.insert(ex->body.end(), data, data + len);
  return 0;
}

int H2Client::Conn::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Conn*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ACK merely confirms our own settings. The server's own frame brings its stream limit,
      // and the queued queries go out when received calls drain.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && c->state == State::Handshaken) {
        c->state = State::Ready;
        c->idle_since = now();
      }
      break;
    case NGHTTP2_GOAWAY:
      // Streams already open may still finish; new queries go to other connections.
      c->goaway = true;
      break;
    default:
      break;
  }
  return 0;
}

int H2Client::Conn::onClose(nghttp2_session* s, std::int32_t stream, std::uint32_t code, void* self) {
  auto* c = static_cast<Conn*>(self);
  auto* ex = static_cast<Ex*>(nghttp2_session_get_stream_user_data(s, stream));
  if (!ex) return 0;
  // The Ex is recycled or sent again on another stream, so this one must let go of it.
  nghttp2_session_set_stream_user_data(s, stream, nullptr);
  c->remove(ex);
  if (ex->status != 0 && c->client.hooks_.answered) c->client.hooks_.answered(c->peer);
  // A stream the server refused before it began (it is going away, or it
  // allows fewer at once than were sent) is sent once more elsewhere.
  if (code == NGHTTP2_REFUSED_STREAM && ex->status == 0 && !ex->retried) {
    // The flag allows one repeat. The deadline stays as it was, so the repeat gains no extra time.
    ex->retried = true;
    ex->sent = 0;
    ex->stream = -1;
    // Queued instead of placed, because nghttp2 is still running; received drains the queue after
    // it returns.
    c->owner->waiting.push_back(ex);
    return 0;
  }
  c->owner->finishStream(ex, code, fmt::format("stream closed: {}", nghttp2_http2_strerror(code)));
  return 0;
}

// ---------------------------------------------------------------------------

H2Client::H2Client(H2Target target, asio::ssl::context& ctx, Hooks hooks)
    : target_(std::move(target)), ctx_(ctx), hooks_(std::move(hooks)) {}

H2Client::~H2Client() = default;

// Finds or makes the state of a loop. The mutex guards the table alone, as different loops come
// here from their own threads.
std::shared_ptr<H2Client::LoopConns> H2Client::conns(Loop& loop) {
  std::lock_guard l(mu_);
  auto& slot = loops_[&loop];
  if (!slot) {
    slot = std::make_shared<LoopConns>(*this, loop);
  }
  return slot;
}

void H2Client::Exchange(Loop& loop, Bytes query, ExchangeDone done) {
  auto lc = conns(loop);
  if (!lc->registered_once) {
    // Set before add, which may call cancel at once; the test for dead below then catches that
    // case.
    lc->registered_once = true;
    loop.add(lc.get());  // a stopping loop cancels it at once
  }
  if (lc->dead) {
    // Posted, so that the completion does not run inside the caller's own call.
    asio::post(loop.io(), [done = std::move(done), e = lc->transport("client closed")]() mutable { done(Fail(e)); });
    return;
  }
  lc->place(lc->make(std::move(query), std::move(done)));
}

// Touches atomics alone, so it may come from a thread other than the loops'. Older connections
// finish their streams and are closed by a later sweep or read; clearing the flag lets the next
// query try HTTP/2 again.
void H2Client::Reset() {
  gen_.fetch_add(1);
  http1_only_.store(false);
}

}  // namespace vigrel::dns
