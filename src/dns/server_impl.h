#pragma once
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 pairs asio's coroutine frame allocator with the global delete when
// it inlines at -O1 and warns falsely (the frame's own operator delete runs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// asio's handler invocation uses fences, which ThreadSanitizer builds warn
// about; its scheduler's locks already order what the handlers share.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
// Internals of Server shared by its implementation files (not for other
// subsystems). One Loop runs per Serve call, on that call's thread: the
// listeners answer what they can inline and hand the rest to coroutines on
// the same loop. Work that completes on other threads (exchangers,
// deferred decisions) comes back through a Waiter.
// A standard header first: asio reads the library's configuration macros
// (aligned allocation among them) and must see the same ones in every file.
#include <cstddef>
// asio only looks for clang's old coroutine TS; clang 14 has C++20 ones.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#endif

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "dns/cache.h"
#include "dns/server.h"
#include "dns/wire.h"

namespace vigrel::dns {

// Something the loop must close or complete when it stops.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;

 protected:
  bool registered() const { return registered_; }

 private:
  friend class Loop;
  std::list<Cancellable*>::iterator pos_;
  bool registered_ = false;
};

class Loop {
 public:
  Loop() = default;
  Loop(const Loop&) = delete;
  // Whatever is still registered is completed or closed first, so nothing
  // can reach this loop's io_context after it is gone.
  ~Loop();

  // Made on first use, so that answering inline never builds one.
  asio::io_context& io() {
    if (!io_) io_ = std::make_unique<asio::io_context>(1);
    return *io_;
  }
  bool stopping() const { return stopping_; }
  // A loop run for one call only (Handle, ProbeUpstream): it ends as soon
  // as nothing is left to do, so it must hold no connection for later.
  bool transient() const { return transient_; }
  void setTransient() { transient_ = true; }
  // Loop thread only. While stopping, c is cancelled at once.
  void add(Cancellable* c);
  void remove(Cancellable* c);
  // Closes every listener, connection and exchange and completes every
  // wait, so that run() returns once the coroutines have unwound.
  void stop();

 private:
  std::list<Cancellable*> live_;
  bool stopping_ = false;
  bool transient_ = false;
  std::unique_ptr<asio::io_context> io_;
};

// A result delivered from any thread to a coroutine on the loop. The first
// complete() wins; cancel() (loop thread) completes with nullopt. Always
// owned by a shared_ptr, and may be released last on another thread, after
// the loop is gone: it holds no I/O object of its own. It is registered with
// the loop from creation until the coroutine has its value, so a stopping
// loop completes every wait, and nothing reaches the loop after that.
template <class T>
class Waiter final : public Cancellable, public std::enable_shared_from_this<Waiter<T>> {
 public:
  // Loop thread.
  static std::shared_ptr<Waiter> Make(Loop& loop) {
    auto w = std::shared_ptr<Waiter>(new Waiter(loop));
    loop.add(w.get());
    return w;
  }

  void complete(T v) { finish(std::optional<T>(std::move(v))); }
  void cancel() override { finish(std::nullopt); }
  // Loop thread: give up on a wait that will never be awaited.
  void abandon() {
    finish(std::nullopt);
    unregister();
  }

  // Loop thread, once. Sleeps on a timer of its own frame that the
  // completion cancels.
  asio::awaitable<std::optional<T>> wait() {
    auto self = this->shared_from_this();
    asio::steady_timer timer(ex_);
    bool sleep = false;
    {
      std::lock_guard l(mu_);
      if (!done_) {
        sleeping_ = &timer;
        sleep = true;
      }
    }
    if (sleep) {
      timer.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    unregister();
    std::optional<T> v;
    {
      std::lock_guard l(mu_);
      sleeping_ = nullptr;
      v = std::move(value_);
    }
    co_return v;
  }

 private:
  explicit Waiter(Loop& loop)
      : loop_(&loop), ex_(loop.io().get_executor()), work_(asio::make_work_guard(loop.io())) {}

  void finish(std::optional<T> v) {
    // Everything that touches the loop happens under the lock, so a loop
    // that cancels this wait while stopping cannot be gone halfway.
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    value_ = std::move(v);
    asio::post(ex_, [self = this->shared_from_this()] {
      std::lock_guard g(self->mu_);
      if (self->sleeping_) self->sleeping_->cancel();
    });
    work_.reset();
  }

  void unregister() {
    if (loop_ && registered()) loop_->remove(this);
    loop_ = nullptr;
  }

  Loop* loop_;
  asio::io_context::executor_type ex_;
  std::mutex mu_;
  bool done_ = false;
  std::optional<T> value_;
  asio::steady_timer* sleeping_ = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// What handle does next after its synchronous part.
enum class Next : std::uint8_t { Reply, Drop, Decide, SafeSearch, Local, Forward };

// One query on its way through handle. A listener reuses one for every
// datagram it answers inline; reset() makes it as new while keeping the
// strings' storage.
struct Query {
  Header hdr;
  Question q;
  std::string host;  // normalised question name
  // The client label, or how to make it when first needed.
  std::string client;
  std::optional<IPAddr> client_ip;
  bool client_done = true;
  Decision decision;
  std::shared_ptr<const dns::Network> net;
  std::string target;  // SafeSearch target
  std::shared_ptr<Waiter<Decision>> pending;
  std::string key;  // scratch for the cache key
  // Whether the query carries an OPT record: -1 until someone looked.
  std::int8_t edns = -1;

  void reset() {
    hdr = {};
    q = {};
    host.clear();
    client.clear();
    client_ip.reset();
    client_done = true;
    decision = {};
    net.reset();
    target.clear();
    pending.reset();
    key.clear();
    edns = -1;
  }
};

struct Server::Impl {
  Impl(Server& s, Hooks h, const Clock& clock) : self(s), hooks(std::move(h)), clock(clock), cache(clock) {}

  // --- handle (server.cpp)
  // The synchronous part of handle: answers into out when it can (Reply),
  // or says what asynchronous work is left.
  Next front(Loop& loop, std::span<const std::uint8_t> msg, std::size_t limit, Query& q, Bytes& out);
  Next afterDecision(std::span<const std::uint8_t> msg, std::size_t limit, Query& q, Bytes& out);
  // The rest of handle for what front left.
  asio::awaitable<std::optional<Bytes>> rest(Loop& loop, std::span<const std::uint8_t> msg,
                                             std::size_t limit, Query& q, Next next);
  // front and rest together.
  asio::awaitable<std::optional<Bytes>> handle(Loop& loop, std::span<const std::uint8_t> msg,
                                               std::size_t limit, Query& q);
  asio::awaitable<std::optional<Bytes>> safeSearch(Loop& loop, std::size_t limit, Query& q);
  // The lookup of a SafeSearch target, and the client's reply from its answer.
  struct TargetQuery {
    Question q;
    Bytes msg;
    std::string host;
  };
  bool targetQuery(const Query& q, TargetQuery& t);
  std::optional<Bytes> targetReply(Query& q, std::span<const std::uint8_t> answer, std::size_t limit);
  const std::string& clientLabel(Query& q);
  void block(std::string_view host, std::string_view category, std::string_view reason,
             std::string_view client, std::string_view action, std::string_view profile);
  void noteAnswers(std::string_view host, std::span<const std::uint8_t> answer);
  bool cacheHit(std::span<const std::uint8_t> msg, const Question& question, std::string_view host,
                std::uint16_t id, bool edns, std::string& key, Bytes& out);
  void pinFailure(std::string_view server_name);

  // --- forwarding (forward.cpp)
  asio::awaitable<Result<Bytes>> forward(Loop& loop, std::span<const std::uint8_t> query,
                                         std::uint16_t id, const std::vector<std::string>& servers,
                                         const Question& question, std::string_view host,
                                         std::string_view client);
  asio::awaitable<Result<Bytes>> doh(Loop& loop, std::span<const std::uint8_t> q);
  asio::awaitable<Result<Bytes>> exchange(Loop& loop, Exchanger& up, std::span<const std::uint8_t> q);
  // exchange, and the answer checked against the question and freed of
  // cookies.
  asio::awaitable<Result<Bytes>> answer(Loop& loop, Exchanger& up, std::span<const std::uint8_t> q);
  std::shared_ptr<const std::vector<std::string>> captive() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (!logAllowed()) return;
    log::Line(fmt::format(f, std::forward<Args>(args)...));
  }
  bool logAllowed();

  // Runs a coroutine on a private loop until it finishes (sync wrappers).
  template <class T>
  T runLocal(std::function<asio::awaitable<T>(Loop&)> body);

  Server& self;
  const Hooks hooks;
  const Clock& clock;
  std::uint32_t socket_mark = 0;  // of plain DNS to the network's servers
  Cache cache;
  std::atomic<std::uint64_t> served{0};
  std::atomic<bool> degraded{false};
  std::atomic<std::int64_t> upOK{0};
  std::atomic<std::int64_t> upFails{0};
  std::atomic<std::int64_t> lastLog{0};
  std::atomic<std::int64_t> lastPin{0};
  std::atomic<int> inflight{0};
  std::atomic<int> tcpSlots{0};

  mutable std::mutex captive_mu;
  std::shared_ptr<const std::vector<std::string>> captive_list;

  // Last, so they go first: their threads may still call pinFailure.
  std::vector<std::shared_ptr<Exchanger>> upstreams;
};

inline constexpr int MaxInflight = 256;
inline constexpr int MaxTCPConns = 64;
inline constexpr auto TCPExchangeTimeout = std::chrono::seconds(10);
inline constexpr std::string_view FilteredReason = "Blocked by Lumivale threat filtering.";
inline constexpr std::string_view FilteredCategory = "filtered";

// Plain DNS to the network's servers (plain.cpp).
asio::awaitable<Result<Bytes>> exchangeLocal(Loop& loop, std::span<const std::uint8_t> q,
                                             const std::vector<std::string>& servers,
                                             std::uint32_t socket_mark = 0);
// Whether a datagram from a network server is the answer to the query with
// this ID and question (anything else on the socket is ignored).
bool plainAnswers(std::span<const std::uint8_t> answer, std::uint16_t id, const Question& want);
// "host:port" as given, or with port 53 added.
std::string withDNSPort(std::string_view server);

// Whether an upstream answer is the filtering service's own block answer.
bool filteredUpstream(std::span<const std::uint8_t> answer, std::uint16_t qtype) noexcept;
// The blocked-name answer.
std::size_t blockedReply(bool bypass, const Header& req, const Question& q, std::span<std::uint8_t> buf) noexcept;

inline void setID(std::span<std::uint8_t> msg, std::uint16_t id) noexcept {
  if (msg.size() < 2) return;
  msg[0] = static_cast<std::uint8_t>(id >> 8);
  msg[1] = static_cast<std::uint8_t>(id);
}

void cacheKey(std::string_view host, const Question& q, bool edns, std::string& out);

}  // namespace vigrel::dns
