/*
 * Sends DNS queries as HTTPS POST requests to one configured service and hands back the raw answer
 * bytes or an error. Create checks the URL and the addresses, then builds the shared state: roots,
 * optional pin verifier, TLS context and dialling orders. A query goes first to the HTTP/2 client,
 * on the caller's loop or on a worker loop that the first Exchange starts. When that client finds
 * no HTTP/2 at the service, its http1 hook leads to exchangeHTTP1, which submits a DoHTransfer to
 * the HTTPS engine. Both paths feed the same dial counter and last-answer figures.
 */
#include "dns/doh.h"

#include "dns/doh_h2.h"
#include "dns/server_impl.h"

#include <asio/post.hpp>
#include <asio/ssl/context.hpp>

#include "core/posix.h"
#include "core/socket_mark.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include "core/strings.h"
#include "net/https_engine.h"
#include "net/roots.h"

namespace vigrel::dns {

namespace {

constexpr long kDefaultPort = 443;
constexpr long kTimeoutMs = 5000;         // a whole exchange: dial, handshake, answer
constexpr long kConnectTimeoutMs = 3000;  // one dial over the bootstrap addresses
constexpr std::size_t kMaxAnswer = 65535;
// A DNS message has a fixed header of 12 bytes, so a shorter body cannot be an answer.
constexpr std::size_t kDNSHeader = 12;

bool isIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// An IPv6 address has colons of its own and needs brackets where a port may follow: ::1 becomes
// [::1], while an IPv4 address or a host name stays as it is.
std::string bracketed(const std::string& addr) { return isIPv6(addr) ? "[" + addr + "]" : addr; }

struct ParsedURL {
  std::string host;  // without port or brackets
  long port = kDefaultPort;
  std::string path;  // path and query, "/" at least
};

// Scheme "https" (any case, as URL parsing lower-cases it), a host, and an
// optional port.
bool parseURL(std::string_view url, ParsedURL& out) {
  // libcurl gets the URL as a C string, which ends at the first NUL; the part behind it would go
  // unchecked.
  if (url.find('\0') != std::string_view::npos) return false;
  // libcurl reads "https:///x" as host "x"; an empty authority is no host.
  if (auto sep = url.find("://"); sep != std::string_view::npos && url.substr(sep + 3, 1) == "/") return false;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
  // The flag lets libcurl parse schemes it does not support itself, so the scheme test below
  // decides what is refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  // Copies one part into value and frees libcurl's string. False means the URL lacks that part,
  // which is fatal for scheme and host but normal for port and query.
  auto part = [&](CURLUPart which, std::string& value) {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return false;
    value = p;
    curl_free(p);
    return true;
  };
  std::string scheme, port;
  if (!part(CURLUPART_SCHEME, scheme) || ToLower(scheme) != "https") return false;
  if (!part(CURLUPART_HOST, out.host) || out.host.empty()) return false;
  // An IPv6 host comes back in brackets; isIPv6 and the certificate check need the bare address.
  if (out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
  // No default is asked for, so a URL without a port fails here and out.port keeps 443.
  if (part(CURLUPART_PORT, port)) {
    std::int64_t p = 0;
    if (!ParseInt(port, p) || p <= 0 || p > 65535) return false;
    out.port = static_cast<long>(p);
  }
  std::string path, query;
  if (!part(CURLUPART_PATH, path) || path.empty()) path = "/";
  // The query belongs to the request path: /q with the query a=1 gives /q?a=1.
  if (part(CURLUPART_QUERY, query) && !query.empty()) path += "?" + query;
  out.path = path;
  return true;
}

// A loop of the client's own for exchanges not started on a server loop.
class Worker {
 public:
  Worker() : work_(asio::make_work_guard(loop_.io())), thread_([this] { loop_.io().run(); }) {}
  ~Worker() {
    // The stop is posted so that it runs on the loop's own thread, after handlers already queued.
    // Releasing the guard then lets run() return, which the join waits for.
    asio::post(loop_.io(), [this] {
      loop_.stop();
      work_.reset();
    });
    thread_.join();
  }
  Loop& loop() { return loop_; }

 private:
  // The order of these members matters: the thread runs the loop as soon as it is made, so the
  // loop and the guard that keeps run() from returning must exist before it.
  Loop loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::string protocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "";
  }
}

}  // namespace

// State shared by both HTTP paths. The hooks and libcurl callbacks hold plain pointers to it, so
// it must stay at one address and outlive the worker, the HTTP/2 client and the engine.
struct DoH::Impl {
  std::string url;
  std::string host;
  long port = kDefaultPort;
  std::vector<std::string> addrs;  // as written in a CURLOPT_RESOLVE entry
  std::uint32_t socket_mark = 0;
  std::unique_ptr<trust::PinVerifier> verifier;  // null: pinning off
  // The system's roots and the extra ones, parsed once for every connection.
  std::unique_ptr<net::RootStore> roots;
  // libcurl keeps the pointer and does not copy the list, so it must outlive the handles that use
  // it.
  curl_slist* headers = nullptr;

  // Easy handles of finished exchanges, set up once with every option that
  // does not change between exchanges: a query then costs a handful of
  // option calls instead of a handle's whole set-up and tear-down.
  std::mutex pool_mu;
  std::vector<CURL*> pool;  // guarded by pool_mu
  static constexpr std::size_t kPoolMax = 256;
  // The dialling orders, one per starting address (see resolveEntry).
  std::vector<curl_slist*> resolves;

  // Null means the pool is empty; the caller then makes a new handle, which needs setUp.
  CURL* takeHandle() {
    std::lock_guard l(pool_mu);
    if (pool.empty()) return nullptr;
    CURL* e = pool.back();
    pool.pop_back();
    return e;
  }
  void giveHandle(CURL* e) {
    if (!e) return;
    {
      std::lock_guard l(pool_mu);
      if (pool.size() < kPoolMax) {
        pool.push_back(e);
        return;
      }
    }
    // Reached when the pool is full. The lock is already released, so a slow clean-up holds up no
    // other thread.
    curl_easy_cleanup(e);
  }

  // Raised by both paths. It is also what picks the next starting address, so it must count each
  // dial once and not each socket.
  std::atomic<std::uint64_t> dials{0};
  mutable std::mutex stats_mu;
  std::string last_address;   // guarded by stats_mu
  std::string last_protocol;  // guarded by stats_mu

  // HTTP/2, on the asker's loop; the TLS set-up every connection shares.
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<H2Client> h2;
  std::once_flag worker_once;
  std::unique_ptr<Worker> worker;

  // HTTP/1.1 for a service without HTTP/2, made when first needed.
  std::once_flag engine_once;
  // Makes the engine on first use. engine_made is set once the engine exists, so Reset can ask for
  // it without creating one.
  net::HttpsEngine& http1() {
    std::call_once(engine_once, [this] {
      engine = std::make_unique<net::HttpsEngine>();
      engine_made.store(true);
    });
    return *engine;
  }
  std::atomic<bool> engine_made{false};
  void exchangeHTTP1(Bytes query, ExchangeDone done);

  // Last member: destroyed first, so its thread and every connection (and
  // with them the TLS hooks pointing here) are gone before the rest.
  std::unique_ptr<net::HttpsEngine> engine;

  // Users go before what they use: the worker's loop calls h2, and h2 can reach the engine through
  // its hook. Ending transfers give their handles back to the pool, so the pool is emptied after
  // the engine is gone, and the lists that the handles point to go last.
  ~Impl() {
    worker.reset();
    h2.reset();
    engine.reset();
    for (CURL* e : pool) curl_easy_cleanup(e);
    for (curl_slist* r : resolves) curl_slist_free_all(r);
    curl_slist_free_all(headers);
  }

  // The bootstrap addresses in dialling order starting at index start.
  std::string resolveEntry(std::size_t start) const {
    const std::size_t n = addrs.size();
    // Host and port must match those of the URL, or libcurl would pass over the entry and look the
    // name up.
    std::string entry = (isIPv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) entry += ',';
      // The index wraps round: four addresses with start 2 are listed as 2, 3, 0, 1.
      entry += addrs[(start + i) % n];
    }
    return entry;
  }
  // For a connection made now: the k-th dial starts at index k mod n, so
  // successive connections spread over the addresses; libcurl moves on to
  // the next on failure.
  curl_slist* resolveNow() const { return resolves[static_cast<std::size_t>((dials.load() + 1) % resolves.size())]; }
};

namespace {

// libcurl calls this for a new TLS context before the handshake; user is the Impl set as
// CURLOPT_SSL_CTX_DATA. Without a verifier, the peer and host checks chosen in setUp apply to the
// roots installed here.
CURLcode sslContext(CURL*, void* ssl_ctx, void* user) {
  auto* impl = static_cast<const DoH::Impl*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  impl->roots->Install(ctx);
  if (impl->verifier) impl->verifier->Install(ctx, impl->host);
  return CURLE_OK;
}

// One query run by the HTTPS engine. libcurl is given pointers to its query, error buffer and the
// object itself, so it must live until the transfer has ended.
class DoHTransfer final : public net::HttpsTransfer {
 public:
  // A pooled handle already carries the shared options, so this constructor skips setUp.
  DoHTransfer(DoH::Impl& impl, CURL* reused, Bytes query, ExchangeDone done)
      : HttpsTransfer(reused), impl_(impl), query_(std::move(query)), done_(std::move(done)) {
    start();
  }
  DoHTransfer(DoH::Impl& impl, Bytes query, ExchangeDone done)
      : impl_(impl), query_(std::move(query)), done_(std::move(done)) {
    setUp(easy(), impl);
    start();
  }

  // Taking the handle from the base class keeps it from being freed there; the pool gets it back
  // with its shared options in place.
  ~DoHTransfer() override { impl_.giveHandle(TakeEasy()); }

  // The options every exchange of this client shares.
  static void setUp(CURL* e, DoH::Impl& impl) {
    curl_easy_setopt(e, CURLOPT_URL, impl.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed; its 3xx status reaches result and becomes an error.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never through a proxy from the environment
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &DoHTransfer::openSocket);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl.headers);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Waits for a connection already being set up to show whether it can be shared, instead of
    // dialling another beside it.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The roots come from the client's own store (sslContext), never from
    // a bundle the TLS library would read again for each connection.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &sslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Transfers run on a thread of the engine, where libcurl must not use signals for its
    // timeouts.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DoHTransfer::onBody);
  }

 private:
  // What differs from one exchange to the next.
  void start() {
    // A pooled handle still points into the exchange it served before, so all the options below
    // must be set anew.
    errbuf_[0] = '\0';
    CURL* e = easy();
    // Chosen before this transfer's dial is counted, hence the + 1 in resolveNow: with no dial so
    // far and four addresses, the order starts at index 1.
    curl_easy_setopt(e, CURLOPT_RESOLVE, impl_.resolveNow());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    // libcurl does not copy the body, so query_ must stay unchanged. The size is given separately
    // because a DNS message contains zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, query_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(query_.size()));
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  }

 public:
  // closed outranks the code: an exchange cut off by the client's own end says so instead of
  // giving a libcurl error.
  void Finish(CURLcode code, bool closed) override {
    ExchangeDone done = std::move(done_);
    if (done) done(result(code, closed));
  }

 private:
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<DoHTransfer*>(self);
    // Counts one dial per transfer even when libcurl opens several sockets on its walk over the
    // addresses. A transfer on a reused connection opens none and counts none.
    if (purpose == CURLSOCKTYPE_IPCXN && !t->dialed_) {
      t->dialed_ = true;
      t->impl_.dials.fetch_add(1);
    }
    curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    // Marked before libcurl connects, so that the first packet already carries the mark.
    if (fd != CURL_SOCKET_BAD) MarkSocket(static_cast<std::intptr_t>(fd), t->impl_.socket_mark);
    return fd;
  }

  // At most kMaxAnswer bytes are taken; refusing the rest ends the transfer
  // early, which is then not an error.
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<DoHTransfer*>(self);
    const std::size_t len = size * n;
    const std::size_t room = kMaxAnswer - t->body_.size();
    // With 65,000 bytes stored, room is 535; a chunk of 1,000 gives its first 535. Returning 535
    // instead of 1,000 makes libcurl stop with CURLE_WRITE_ERROR, and capped_ tells result that
    // this was intended.
    if (len > room) {
      t->body_.insert(t->body_.end(), data, data + room);
      t->capped_ = true;
      return room;
    }
    t->body_.insert(t->body_.end(), data, data + len);
    return len;
  }

  Error transportError(const std::string& detail) const {
    return Errorf("Post {}: {}", Quote(impl_.url), detail);
  }

  Result<Bytes> result(CURLcode code, bool closed) {
    if (closed) return Fail(transportError("client closed"));
    CURL* e = easy();
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A status proves that the server answered, even if the transfer broke off later or the status
    // is an error.
    if (status != 0) noteAnswered();
    const bool body_ok = code == CURLE_OK || (code == CURLE_WRITE_ERROR && capped_);
    if (status == 0) {
      // No answer at all: the dial, the handshake or the request failed.
      long verify = 0;
      curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
      // The libcurl code covers certificate faults in general; the verify result singles out a
      // missing pin. Wrapping keeps the refusal recognisable to the caller behind the usual text.
      if (code == CURLE_PEER_FAILED_VERIFICATION && trust::PinVerifier::IsRefusal(verify)) {
        Error refusal = trust::PinVerifier::Refusal(impl_.host);
        return Fail(WrapAs(refusal, transportError(refusal.message()).message()));
      }
      return Fail(transportError(errbuf_[0] ? errbuf_ : curl_easy_strerror(code)));
    }
    if (status != 200) return Failf("{}: status {}", impl_.url, status);
    if (!body_ok || body_.size() < kDNSHeader) return Failf("{}: short response", impl_.url);
    return std::move(body_);
  }

  void noteAnswered() {
    char* ip = nullptr;
    long version = 0;
    // The address string belongs to the handle and is copied below, before the handle goes back to
    // the pool.
    curl_easy_getinfo(easy(), CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy(), CURLINFO_HTTP_VERSION, &version);
    std::lock_guard lock(impl_.stats_mu);
    impl_.last_address = ip ? ip : "";
    impl_.last_protocol = protocolName(version);
  }

  DoH::Impl& impl_;
  Bytes query_;
  ExchangeDone done_;
  Bytes body_;
  bool capped_ = false;
  bool dialed_ = false;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace

const std::vector<Upstream>& DefaultUpstreams() {
  static const std::vector<Upstream> ups = {
      {"https://family.cloudflare-dns.com/dns-query",
       {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"},
       false},
      {"https://doh.cleanbrowsing.org/doh/family-filter/",
       {"185.228.168.168", "185.228.169.168", "2a0d:2a00:1::", "2a0d:2a00:2::"},
       false},
  };
  return ups;
}

DoH::DoH(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DoH::~DoH() = default;

// Builds in order of need: roots and verifier before the TLS context they are installed in, and
// host, port and addresses before the resolve lists.
Result<std::unique_ptr<DoH>> DoH::Create(std::string_view url, std::vector<std::string> addrs, bool no_pin,
                                         trust::PinFailureFn on_pin_failure, DoHOptions options) {
  ParsedURL parsed;
  bool ok = parseURL(url, parsed) && !addrs.empty();
  // One entry that is not an IP address refuses the whole list.
  for (const auto& a : addrs) ok = ok && (isIPv4(a) || isIPv6(a));
  if (!ok) return Failf("invalid upstream {}", Quote(url));

  auto impl = std::make_unique<Impl>();
  impl->url = std::string(url);
  impl->host = parsed.host;
  impl->port = parsed.port;
  impl->socket_mark = options.socket_mark;
  for (const auto& a : addrs) impl->addrs.push_back(bracketed(a));
  impl->roots = std::make_unique<net::RootStore>(options.extra_ca_file);
  // Loading an extra file at once lets a bad one fail Create instead of a later handshake.
  if (!options.extra_ca_file.empty()) {
    if (auto st = impl->roots->Load(); !st) return Fail(st.error());
  }
  if (!no_pin) {
    std::vector<std::string> pins(trust::UpstreamPins.begin(), trust::UpstreamPins.end());
    pins.insert(pins.end(), options.extra_pins.begin(), options.extra_pins.end());
    impl->verifier = std::make_unique<trust::PinVerifier>(pins, std::move(on_pin_failure));
  }
  impl->headers = curl_slist_append(impl->headers, "Content-Type: application/dns-message");
  impl->headers = curl_slist_append(impl->headers, "Accept: application/dns-message");
  // A header without a value tells libcurl to leave it out, so no POST waits for a "100 Continue".
  impl->headers = curl_slist_append(impl->headers, "Expect:");
  // addrs was checked to be non-empty, which keeps the modulo in resolveNow from dividing by zero.
  for (std::size_t i = 0; i < impl->addrs.size(); ++i) {
    impl->resolves.push_back(curl_slist_append(nullptr, impl->resolveEntry(i).c_str()));
  }

  impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = impl->tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  impl->roots->Install(ctx);
  if (impl->verifier) {
    impl->verifier->Install(ctx, impl->host);
  } else {
    // OpenSSL does not compare the certificate with a host unless told which one, so without a
    // verifier the name is set here. An IP host is matched against the certificate's IP entries.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (isIPv4(impl->host) || isIPv6(impl->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, impl->host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, impl->host.c_str(), impl->host.size());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  }
  // Each protocol name follows its length, 2 and 8, with the preferred one first. sizeof - 1 drops
  // the closing zero and leaves 12 bytes.
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN - 1);

  H2Target target;
  target.url = impl->url;
  target.host = impl->host;
  // The default port is left out: dns.example with port 443 stays dns.example, and with 8443 it
  // becomes dns.example:8443.
  target.authority = bracketed(impl->host) + (impl->port == kDefaultPort ? "" : ":" + std::to_string(impl->port));
  target.path = parsed.path;
  target.port = static_cast<std::uint16_t>(impl->port);
  target.addrs = addrs;
  target.socket_mark = impl->socket_mark;
  H2Client::Hooks hooks;
  hooks.dials = &impl->dials;
  // The hooks keep this pointer. It stays valid when the unique_ptr moves into the DoH, because
  // the Impl itself does not move.
  Impl* raw = impl.get();
  hooks.answered = [raw](const std::string& addr) {
    std::lock_guard lock(raw->stats_mu);
    // Written on a change alone, so a run of answers from one address costs two comparisons and no
    // copies.
    if (raw->last_address != addr) raw->last_address = addr;
    if (raw->last_protocol != "HTTP/2") raw->last_protocol = "HTTP/2";
  };
  hooks.http1 = [raw](Bytes query, ExchangeDone done) { raw->exchangeHTTP1(std::move(query), std::move(done)); };
  impl->h2 = std::make_unique<H2Client>(std::move(target), *impl->tls, std::move(hooks));
  return std::unique_ptr<DoH>(new DoH(std::move(impl)));
}

void DoH::Impl::exchangeHTTP1(Bytes query, ExchangeDone done) {
  std::unique_ptr<DoHTransfer> t;
  if (CURL* e = takeHandle()) {
    t = std::make_unique<DoHTransfer>(*this, e, std::move(query), std::move(done));
  } else {
    t = std::make_unique<DoHTransfer>(*this, std::move(query), std::move(done));
  }
  http1().Submit(std::move(t));
}

// The worker starts with the first call, so a client used through ExchangeOn alone has no extra
// thread. Posting brings the query from the calling thread to the worker's, where that loop's
// connections live.
void DoH::Exchange(Bytes query, ExchangeDone done) {
  std::call_once(impl_->worker_once, [this] { impl_->worker = std::make_unique<Worker>(); });
  Loop& loop = impl_->worker->loop();
  asio::post(loop.io(), [this, &loop, query = std::move(query), done = std::move(done)]() mutable {
    impl_->h2->Exchange(loop, std::move(query), std::move(done));
  });
}

// Must be called on the loop's own thread: the HTTP/2 state kept for a loop has no lock.
void DoH::ExchangeOn(Loop& loop, Bytes query, ExchangeDone done) {
  impl_->h2->Exchange(loop, std::move(query), std::move(done));
}

void DoH::Reset() {
  impl_->h2->Reset();
  if (impl_->engine_made.load()) impl_->http1().CloseIdle();
}

std::string DoH::Name() const { return impl_->url; }

DoHStats DoH::Stats() const {
  DoHStats s;
  s.dials = impl_->dials.load();
  // The two strings are read under one lock and belong together; dials was read before and may be
  // slightly older.
  std::lock_guard lock(impl_->stats_mu);
  s.last_address = impl_->last_address;
  s.last_protocol = impl_->last_protocol;
  return s;
}

Result<std::unique_ptr<Exchanger>> NewDoH(std::string_view url, std::vector<std::string> addrs, bool no_pin,
                                          trust::PinFailureFn on_pin_failure, DoHOptions options) {
  auto d = DoH::Create(url, std::move(addrs), no_pin, std::move(on_pin_failure), std::move(options));
  if (!d) return Fail(d.error());
  return std::unique_ptr<Exchanger>(std::move(*d));
}

Result<std::unique_ptr<Exchanger>> NewDoH(const Upstream& upstream, trust::PinFailureFn on_pin_failure,
                                          DoHOptions options) {
  return NewDoH(upstream.url, upstream.addrs, upstream.no_pin, std::move(on_pin_failure), std::move(options));
}

}  // namespace vigrel::dns
