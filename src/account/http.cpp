/*
 * Runs one blocking request at a time on a libcurl handle kept between calls, so connections can
 * be reused. Do sets its options afresh, then curl_easy_perform calls back on the same thread:
 * onHeader records the status before onBody passes it to a sink, and onProgress ends cancelled or
 * stalled transfers. These share a Transfer on the stack of Do. The pin state lives in Impl
 * because the verifier's callback keeps its address; Do clears it before each pinned request.
 */
#include "account/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "net/https_engine.h"
#include "account/url.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "trust/pins.h"

namespace vigrel::account {
namespace {

// Clients may be constructed on several threads at once; call_once makes the others wait until
// libcurl is initialised.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pin check of one client and what its last refusal was about.
struct PinState {
  std::unique_ptr<trust::PinVerifier> verifier;
  std::function<void(const std::string&)> on_failure;
  bool failed = false;
  std::string server;
};

// Called for every new TLS connection, redirects included; the effective
// address is then the one being connected to.
CURLcode onSSLContext(CURL* h, void* ctx, void* arg) {
  auto* ps = static_cast<PinState*>(arg);
  ps->verifier->Install(static_cast<SSL_CTX*>(ctx), net::CurrentHost(h));
  return CURLE_OK;
}

struct Transfer {
  const HTTPRequest* req = nullptr;
  HTTPResponse* resp = nullptr;
  std::size_t got = 0;
  // No-progress limit: the last time the received count moved.
  std::chrono::milliseconds stall{0};
  // Starts at -1 so that the first onProgress call, even with 0 bytes, counts as movement and
  // restarts the clock.
  curl_off_t seen = -1;
  std::chrono::steady_clock::time_point moved;
  bool stalled = false;
};

std::size_t onBody(char* p, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t len = size * n;
  // got never exceeds max_body, so this cannot wrap. With max_body 10 and got 8, a 5-byte piece
  // leaves room for 2: those are delivered, got becomes 10 and the response is marked truncated. A
  // body of exactly 10 bytes is not.
  std::size_t room = t->req->max_body - t->got;
  std::size_t take = len < room ? len : room;
  if (take) {
    if (t->req->sink) {
      if (!t->req->sink(t->resp->status, std::string_view(p, take))) {
        t->resp->stopped = true;
        // Accepting fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR; the flag
        // lets Do tell this wanted stop from a real failure.
        return 0;
      }
    } else {
      t->resp->body.append(p, take);
    }
    t->got += take;
  }
  if (take < len) {
    t->resp->truncated = true;
    return 0;  // enough has been read; the rest is never looked at
  }
  return len;
}

std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  ReadHeaderLine(std::string_view(p, size * n), *t->resp);
  return size * n;
}

// Called about once a second even while nothing arrives.
int onProgress(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->req->stop.stop_requested()) return 1;
  if (t->stall.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    // Only received bytes count, so a long upload with no answer yet can also reach the limit.
    if (dlnow != t->seen) {
      t->seen = dlnow;
      t->moved = now;
    } else if (now - t->moved > t->stall) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}

// The method as transport errors name it: "Get", "Post".
std::string methodWord(std::string_view m) {
  std::string out = ToLower(m);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// A missing header and an empty value both give an empty view. The view points into headers, so it
// must not outlive this response or a change to that list.
std::string_view HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

struct HTTPClient::Impl {
  HTTPOptions opts;
  std::mutex mu;
  CURL* handle = nullptr;
  PinState pin;
};

HTTPClient::HTTPClient(HTTPOptions opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->opts = std::move(opts);
  if (impl_->opts.pin) {
    PinState* ps = &impl_->pin;
    ps->on_failure = impl_->opts.on_pin_failure;
    ps->verifier = std::make_unique<trust::PinVerifier>(
        impl_->opts.pins, [ps](std::string_view server) {
          ps->failed = true;
          ps->server = std::string(server);
          if (ps->on_failure) ps->on_failure(ps->server);
        });
  }
}

HTTPClient::~HTTPClient() {
  // impl_ is still alive here, so the PinState handed to libcurl outlasts the handle.
  if (impl_->handle) curl_easy_cleanup(impl_->handle);
}

const HTTPOptions& HTTPClient::Options() const { return impl_->opts; }

Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req) {
  // Held for the whole transfer, since handle and pin are shared between calls. A sink runs under
  // this lock and must not call Do on the same client: the mutex is not recursive.
  std::lock_guard lock(impl_->mu);
  const HTTPOptions& o = impl_->opts;
  auto fail = [&](std::string_view why) {
    return Fail(Error(fmt::format("{} \"{}\": {}", methodWord(req.method), RedactURL(req.url), why)));
  };
  if (!impl_->handle) {
    impl_->handle = curl_easy_init();
    if (!impl_->handle) return fail("cannot start an HTTP client");
  } else {
    // Also drops the previous request's options, some of which point into its finished stack
    // frame, so everything needed is set again below.
    curl_easy_reset(impl_->handle);  // keeps the open connections
  }
  CURL* h = impl_->handle;
  HTTPResponse resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Never CURLOPT_UNRESTRICTED_AUTH: the bearer token stays with its host.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Loopback is never sent through a proxy from the environment.
  {
    std::string noproxy = "localhost,127.0.0.1,::1";
    for (const char* env : {"NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(env); v && *v) {
        noproxy = std::string(v) + "," + noproxy;
        break;
      }
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, noproxy.c_str());
  }
  // The system trust store, or the one the environment names (as the
  // platform's default client does), or the test's own.
  std::string ca = o.ca_file;
  if (ca.empty()) {
    if (const char* v = std::getenv("SSL_CERT_FILE"); v && *v) ca = v;
  }
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // An explicit ca_file turns this variable off too, so the environment cannot add anchors beside
  // it.
  if (const char* v = std::getenv("SSL_CERT_DIR"); v && *v && o.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, v);
  }
  struct curl_slist* resolve = nullptr;
  for (const auto& r : o.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);

  if (o.pin) {
    impl_->pin.failed = false;
    impl_->pin.server.clear();
    // Not every TLS backend of libcurl has this hook; the request then fails instead of going out
    // unpinned.
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext) != CURLE_OK) {
      curl_slist_free_all(resolve);
      return fail("certificate pinning is not supported by this TLS library");
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &impl_->pin);
    // A resumed session skips the certificate check, so there are none.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  // A value in the request wins even when it is zero: with a client limit of 10 s and a request
  // timeout of 0, the total is unlimited and connecting gets 30 s.
  auto timeout = req.timeout.value_or(o.timeout);
  auto stall = req.stall_timeout.value_or(o.stall_timeout);
  if (timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  }
  t.stall = stall;
  t.moved = std::chrono::steady_clock::now();

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. CURLOPT_POSTFIELDS copies nothing, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) {
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // A name without a value removes the Expect: 100-continue header libcurl may add, so a larger
  // body is sent without waiting for an interim answer.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this, neither stop nor the stall limit would take
  // effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call, so the lists are detached before they are freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);

  // A write error caused by the size cap or the sink counts as success: the caller gets the
  // partial response with its flag set.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (resp.truncated || resp.stopped))) {
    long verify = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    // Tested first, because libcurl's own text for a failed handshake would hide that the pin
    // check was the cause.
    if (o.pin && (impl_->pin.failed || trust::PinVerifier::IsRefusal(verify))) {
      Error inner = trust::PinVerifier::Refusal(impl_->pin.server);
      return Fail(WrapAs(inner, fmt::format("{} \"{}\": {}", methodWord(req.method), RedactURL(req.url),
                                            inner.message())));
    }
    // libcurl reports one code for both reasons onProgress aborts; the token and the flag tell
    // them apart.
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()) return fail("context canceled");
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
      return fail(fmt::format("nothing received for {}", FormatDuration(t.stall)));
    }
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(lowerFirst(why));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

void ReadHeaderLine(std::string_view line, HTTPResponse& resp) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    // A new response (a redirect or an interim answer came before).
    resp.headers.clear();
    auto sp = line.find(' ');
    std::int64_t code = 0;
    // For "HTTP/1.1 301 Moved", sp is 8 and digits is "301". A line without three digits there
    // still clears the headers but leaves the earlier status.
    std::string_view digits = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1, 3);
    bool three = digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (three && ParseInt(digits, code)) {
      resp.status = static_cast<int>(code);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon keeps later ones: "Host: a:80" gives "a:80". Repeated names
    // stay separate entries, in order of arrival.
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    resp.headers.emplace_back(std::string(name), std::string(value));
  }
}

}  // namespace vigrel::account
