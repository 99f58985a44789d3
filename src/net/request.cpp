/*
 * Runs one HTTP(S) request as a transfer on a shared engine and turns its end into a response or a
 * readable error. Send wraps the request in a RequestTransfer, whose constructor sets up the easy
 * handle before Submit passes ownership to the engine. From then on the work happens on the engine
 * thread: sslContext prepares a new TLS connection, onBody gathers the bytes, and Finish hands the
 * outcome of result() to the caller's callback.
 */
#include "net/request.h"

#include <openssl/ssl.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/strings.h"

namespace vigrel::net {
namespace {

// "Get", "Post": the method as transport errors name it.
std::string methodWord(std::string_view m) {
  std::string out = ToLower(m);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Fits libcurl's text behind "reason: ", so "Couldn't connect \n" becomes "couldn't connect".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The handle holds raw pointers into this object (error buffer, body, lists, this), so the object
// must stay put and outlive the transfer.
class RequestTransfer final : public HttpsTransfer {
 public:
  RequestTransfer(Request req, std::shared_ptr<const RequestTLS> tls, ResponseDone done)
      : req_(std::move(req)), tls_(std::move(tls)), done_(std::move(done)) {
    errbuf_[0] = '\0';
    CURL* h = easy();
    curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Never CURLOPT_UNRESTRICTED_AUTH: a bearer token stays with its host.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Waits for a connection already being set up to the same host, to multiplex on it rather than
    // open another.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    // Loopback never goes through a proxy from the environment.
    noproxy_ = "localhost,127.0.0.1,::1";
    for (const char* env : {"NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(env); v && *v) {
        noproxy_ = std::string(v) + "," + noproxy_;
        break;
      }
    }
    curl_easy_setopt(h, CURLOPT_NOPROXY, noproxy_.c_str());
    roots_ = tls_->roots ? tls_->roots : std::make_shared<RootStore>();
    // Clears libcurl's built-in CA locations, leaving trust to the store that sslContext installs.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &RequestTransfer::sslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    for (const auto& r : tls_->resolve) resolve_ = curl_slist_append(resolve_, r.c_str());
    if (resolve_) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);
    // A resumed session skips the certificate check, so there are none.
    if (tls_->pins) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.timeout.count()));
    if (req_.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The explicit size lets the body contain zero bytes; libcurl doesn't copy POSTFIELDS, so
      // req_ must keep it unchanged.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body.data());
      if (req_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    for (const auto& [k, v] : req_.headers) headers_ = curl_slist_append(headers_, (k + ": " + v).c_str());
    // An empty value removes the header, so a larger POST doesn't pause for a "100 Continue".
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RequestTransfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  }

  ~RequestTransfer() override {
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
  }

  void Finish(CURLcode code, bool closed) override {
    // result() moves resp_ out, so this can run just once; without a callback no result is built.
    ResponseDone done = std::move(done_);
    if (done) done(result(code, closed));
  }

 private:
  static CURLcode sslContext(CURL* h, void* ctx, void* arg) {
    auto* t = static_cast<RequestTransfer*>(arg);
    t->roots_->Install(static_cast<SSL_CTX*>(ctx));
    // Asks for the host being connected to now, which after a redirect differs from the one in
    // req_.url.
    if (t->tls_->pins) t->tls_->pins->Install(static_cast<SSL_CTX*>(ctx), net::CurrentHost(h));
    return CURLE_OK;
  }

  // Keeps body.size() at or below max_body, so room can't wrap. With max_body 10, 8 bytes held and
  // 5 arriving, 2 are kept and truncated is set; a body of exactly 10 isn't truncated.
  static std::size_t onBody(char* p, std::size_t size, std::size_t n, void* arg) {
    auto* t = static_cast<RequestTransfer*>(arg);
    const std::size_t len = size * n;
    const std::size_t room = t->req_.max_body - t->resp_.body.size();
    if (len > room) {
      t->resp_.body.append(p, room);
      t->resp_.truncated = true;
      return 0;  // enough has been read; the rest is never looked at
    }
    t->resp_.body.append(p, len);
    return len;
  }

  Error failure(std::string_view why) const {
    return Error(fmt::format("{} \"{}\": {}", methodWord(req_.method), req_.url, why));
  }

  Result<Response> result(CURLcode code, bool closed) {
    if (closed) return Fail(failure("client closed"));
    CURL* h = easy();
    // Returning 0 from onBody makes libcurl report a write error; with truncated set that is the
    // intended early end and counts as success.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && resp_.truncated)) {
      long verify = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      // The verify result tells a pin refusal from other failures, so callers can recognise the
      // wrapped error.
      if (tls_->pins && trust::PinVerifier::IsRefusal(verify)) {
        Error inner = trust::PinVerifier::Refusal(net::CurrentHost(h));
        return Fail(WrapAs(inner, failure(inner.message()).message()));
      }
      return Fail(failure(lowerFirst(errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code)))));
    }
    // HTTP error statuses such as 404 are successful results here; the caller must check status.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp_.status = static_cast<int>(status);
    return std::move(resp_);
  }

  Request req_;
  std::shared_ptr<const RequestTLS> tls_;
  ResponseDone done_;
  Response resp_;
  std::string noproxy_;
  std::shared_ptr<RootStore> roots_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace

void Send(HttpsEngine& engine, Request req, std::shared_ptr<const RequestTLS> tls, ResponseDone done) {
  // Without settings the request uses the system's roots and no pins.
  if (!tls) tls = std::make_shared<const RequestTLS>();
  engine.Submit(std::make_unique<RequestTransfer>(std::move(req), std::move(tls), std::move(done)));
}

}  // namespace vigrel::net
