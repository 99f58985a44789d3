#pragma once
// An asynchronous HTTPS engine: one libcurl multi handle (HTTP/2
// multiplexing, a small idle connection pool) driven by a thread of its own,
// so that no caller ever waits on the network. Callers prepare a transfer's
// easy handle completely, hand it over, and are told on the engine thread
// when it ends.
//
// Each client owns its engine: libcurl may hand a pooled connection to any
// transfer for the same host and port, whatever TLS hooks that transfer set,
// so clients with different pinning must never share a pool.
#include <curl/curl.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vigrel::net {

// One request. The constructor makes the easy handle; set every option on
// it before Submit. The engine owns the transfer from Submit on.
class HttpsTransfer {
 public:
  HttpsTransfer();
  // Takes over a handle kept from an earlier transfer (its options stay as
  // they were set; the engine sets its own ones again on Submit).
  explicit HttpsTransfer(CURL* reused);
  virtual ~HttpsTransfer();
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;

  CURL* easy() const { return easy_; }
  // Gives the handle up (for reuse); the destructor then frees nothing.
  CURL* TakeEasy() {
    CURL* e = easy_;
    easy_ = nullptr;
    return e;
  }

  // Runs exactly once, on the engine thread, when the transfer has ended
  // (code as libcurl gave it), or with closed = true when the engine shuts
  // down first. The easy handle can still be queried for information here.
  virtual void Finish(CURLcode code, bool closed) = 0;

 private:
  CURL* easy_;
};

struct HttpsEngineOptions {
  long max_idle_connections = 4;  // connections kept open for reuse
  long idle_seconds = 60;         // an idle connection older than this is closed
};

class HttpsEngine {
 public:
  explicit HttpsEngine(HttpsEngineOptions options = {});
  // Stops the thread; transfers still in flight or queued finish with
  // closed = true. Must not run on the engine thread (from a Finish).
  ~HttpsEngine();
  HttpsEngine(const HttpsEngine&) = delete;
  HttpsEngine& operator=(const HttpsEngine&) = delete;

  // Thread-safe; never blocks on the network. Also allowed from a Finish.
  void Submit(std::unique_ptr<HttpsTransfer> transfer);

  // Closes the idle connections, so the next transfer dials afresh. With
  // transfers in flight their connections stay; the next transfer then
  // makes a fresh connection instead of reusing one.
  void CloseIdle();

 private:
  struct Command {
    std::unique_ptr<HttpsTransfer> transfer;  // null: close idle connections
  };

  void run();
  void newMulti();
  void start(std::unique_ptr<HttpsTransfer> t);
  void collect();

  const HttpsEngineOptions options_;
  std::mutex mu_;
  std::deque<Command> queue_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  CURLM* multi_ = nullptr;     // engine thread (and construction) only
  std::unordered_map<CURL*, std::unique_ptr<HttpsTransfer>> active_;  // engine thread only
  bool fresh_next_ = false;                                           // engine thread only
  std::thread thread_;
};

// The host of the address a transfer is connecting to (redirects included),
// without IPv6 brackets; empty when it cannot be read.
std::string CurrentHost(CURL* h);

}  // namespace vigrel::net
