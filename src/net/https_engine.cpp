#include "net/https_engine.h"

#include <cstdlib>
#include <mutex>

namespace vigrel::net {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How long the thread sleeps when libcurl has no earlier timer; wake-ups
// for new work come through curl_multi_wakeup.
constexpr int kPollMs = 1000;
constexpr long kMaxStreams = 1000;

}  // namespace

HttpsTransfer::HttpsTransfer() : easy_((globalInit(), curl_easy_init())) {
  if (!easy_) std::abort();  // out of memory
}

HttpsTransfer::HttpsTransfer(CURL* reused) : easy_(reused) {
  if (!easy_) std::abort();
}

HttpsTransfer::~HttpsTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
}

HttpsEngine::HttpsEngine(HttpsEngineOptions options) : options_(options) {
  globalInit();
  newMulti();
  thread_ = std::thread([this] { run(); });
}

HttpsEngine::~HttpsEngine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    curl_multi_wakeup(multi_);
  }
  thread_.join();
}

void HttpsEngine::newMulti() {
  // Callers hold mu_ (or run before the thread starts): Submit's wake-up
  // reads multi_ from other threads.
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = curl_multi_init();
  if (!multi_) std::abort();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.max_idle_connections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // As many streams on one connection as the server allows (its SETTINGS
  // lower this): the library's own default of 100 would open a second
  // connection under load and drop it again from the idle pool afterwards.
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
}

void HttpsEngine::Submit(std::unique_ptr<HttpsTransfer> transfer) {
  std::lock_guard lock(mu_);
  queue_.push_back(Command{std::move(transfer)});
  curl_multi_wakeup(multi_);
}

void HttpsEngine::CloseIdle() {
  std::lock_guard lock(mu_);
  queue_.push_back(Command{nullptr});
  curl_multi_wakeup(multi_);
}

void HttpsEngine::start(std::unique_ptr<HttpsTransfer> t) {
  CURL* easy = t->easy();
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, options_.idle_seconds);
  // Always set: a reused handle keeps what its last transfer had.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh_next_ ? 1L : 0L);
  fresh_next_ = false;
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    t->Finish(CURLE_FAILED_INIT, false);
    return;
  }
  active_.emplace(easy, std::move(t));
}

void HttpsEngine::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::unique_ptr<HttpsTransfer> t = std::move(it->second);
    active_.erase(it);
    t->Finish(code, false);
  }
}

void HttpsEngine::run() {
  for (;;) {
    std::deque<Command> work;
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
      work.swap(queue_);
    }
    for (auto& c : work) {
      if (c.transfer) {
        start(std::move(c.transfer));
      } else if (active_.empty()) {
        // Nothing in flight: the whole pool goes.
        std::lock_guard lock(mu_);
        newMulti();
      } else {
        // Connections in use stay; the next transfer must not reuse one.
        fresh_next_ = true;
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect();
    curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
  }

  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    t->Finish(CURLE_ABORTED_BY_CALLBACK, true);
  }
  active_.clear();
  std::deque<Command> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(queue_);
  }
  for (auto& c : rest) {
    if (c.transfer) c.transfer->Finish(CURLE_ABORTED_BY_CALLBACK, true);
  }
  std::lock_guard lock(mu_);
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

std::string CurrentHost(CURL* h) {
  char* url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  std::string out;
  CURLU* u = curl_url();
  char* host = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    out = host;
    curl_free(host);
  }
  if (u) curl_url_cleanup(u);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace vigrel::net
