// The local API's listener. Connections are read by one thread until their
// whole request has arrived (line, headers and body, within one deadline);
// only complete requests reach the workers. A client that trickles its
// request a byte at a time therefore holds a buffer, never a worker, and
// is closed when its deadline passes.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/posix.h"
#include "core/strings.h"
#include "localapi/localapi.h"
#include "localapi/server.h"

namespace vigrel::localapi {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStopGrace = 2s;

void closeFd(SocketFd fd) {
  if (fd != kNoSocket) CloseSocket(fd);
}

int millisUntil(SteadyClock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60000));
}

bool waitFor(SocketFd fd, short events, SteadyClock::time_point until) {
  while (true) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int n = PollSockets(&p, 1, millisUntil(until));
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n == 0) return false;
    if (SocketErrno() != EINTR) return false;
  }
}

// Wakes the listener's poll from another thread: a datagram socket on
// loopback sending to itself (the same on every system, unlike eventfd).
class Waker {
 public:
  Waker() {
    fd_ = OpenSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ == kNoSocket) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      CloseSocket(fd_);
      fd_ = kNoSocket;
    }
  }
  ~Waker() { closeFd(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // kNoSocket when loopback would not take the socket: the listener then
  // looks at its stop flag often instead.
  SocketFd fd() const { return fd_; }
  void Wake() {
    if (fd_ != kNoSocket) (void)SocketSend(fd_, "x", 1);
  }
  void Drain() {
    char b[16];
    while (fd_ != kNoSocket && SocketRecv(fd_, b, sizeof b) > 0) {
    }
  }

 private:
  SocketFd fd_ = kNoSocket;
};

std::string peerAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// A connection whose request the listener has read; reads continue from the
// bytes already taken off the socket, and every read and write is bounded by
// the request's deadline.
class BufferedStream final : public httplib::Stream {
 public:
  BufferedStream(SocketFd fd, std::string head, std::string peer, int peer_port, SteadyClock::time_point deadline)
      : fd_(fd), head_(std::move(head)), peer_(std::move(peer)), peer_port_(peer_port), deadline_(deadline) {}

  bool is_readable() const override { return pos_ < head_.size() || waitFor(fd_, POLLIN, deadline_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeDeadline()); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < head_.size()) {
      std::size_t n = std::min(size, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!waitFor(fd_, POLLIN, deadline_)) return -1;
    long n;
    do n = SocketRecv(fd_, ptr, size);
    while (n < 0 && SocketErrno() == EINTR);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    long n;
    do n = SocketSend(fd_, ptr, size);
    while (n < 0 && SocketErrno() == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      ip = peerAddress(ss);
      port = portOf(ss);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  // An answer may take longer than the request had left; each write gets
  // the same allowance the request had.
  static SteadyClock::time_point writeDeadline() { return SteadyClock::now() + kRequestDeadline; }

  SocketFd fd_;
  std::string head_;
  std::size_t pos_ = 0;
  std::string peer_;
  int peer_port_;
  SteadyClock::time_point deadline_;
};

// httplib's request parsing and routing, driven over our own streams.
class RoutingServer final : public httplib::Server {
 public:
  void ServeOne(httplib::Stream& s) {
    bool closed = false;
    process_request(s, true, closed, [](httplib::Request&) {});
  }
};

struct Pending {
  SocketFd fd = kNoSocket;
  std::string peer;
  int peer_port = 0;
  SteadyClock::time_point deadline;
  std::string buf;
};

struct Job {
  Pending conn;
  bool slow = false;  // may wait on the account (anything but GET and HEAD)
};


class Listener {
 public:
  Listener(SocketFd listen_fd, std::function<void(httplib::Server&)> routes) : listen_(listen_fd) {
    routes(srv_);
    srv_.set_payload_max_length(kBodyLimit);
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Listener() { shutdown(); }

  void Stop() {
    stop_.store(true);
    wake_.Wake();
  }

  void Run() {
    std::vector<pollfd> fds;
    auto entry = [](SocketFd fd) {
      pollfd p{};
      p.fd = fd;
      p.events = POLLIN;
      return p;
    };
    // Without a waker the stop flag is looked at this often.
    const auto idle = wake_.fd() == kNoSocket ? 200ms : 1000ms;
    while (!stop_.load()) {
      fds.clear();
      // A listener that cannot wake still polls its own socket in slot 0.
      fds.push_back(entry(wake_.fd() == kNoSocket ? listen_ : wake_.fd()));
      fds.push_back(entry(listen_));
      auto next = SteadyClock::now() + idle;
      for (const auto& p : pending_) {
        fds.push_back(entry(p.fd));
        next = std::min(next, p.deadline);
      }
      int n = PollSockets(fds.data(), fds.size(), millisUntil(next));
      if (n < 0 && SocketErrno() != EINTR) break;
      if (stop_.load()) break;
      if (wake_.fd() != kNoSocket && fds[0].revents) wake_.Drain();
      // Read what arrived; pending_ is in the order of fds (from index 2).
      auto it = pending_.begin();
      auto now = SteadyClock::now();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        auto cur = it++;
        if (fds[i].revents) {
          if (!readMore(*cur)) {
            closeFd(cur->fd);
            pending_.erase(cur);
          } else if (RequestComplete(cur->buf)) {
            dispatch(cur);
          }
        } else if (cur->deadline <= now) {
          closeFd(cur->fd);
          pending_.erase(cur);
        }
      }
      if (fds[1].revents) acceptAll();
    }
    shutdown();
  }

 private:
  // False when the connection is finished (closed, failed, or its time is up).
  bool readMore(Pending& p) {
    if (SteadyClock::now() >= p.deadline) return false;
    char tmp[4096];
    while (p.buf.size() < kRequestLimit) {
      long n = SocketRecv(p.fd, tmp, std::min(sizeof tmp, kRequestLimit - p.buf.size()));
      if (n > 0) {
        p.buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return RequestComplete(p.buf);  // a finished request may be followed by a close
      const int err = SocketErrno();
      if (err == EINTR) continue;
      return err == EAGAIN || err == EWOULDBLOCK;
    }
    return true;
  }

  void acceptAll() {
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      SocketFd fd = AcceptSocket(listen_, reinterpret_cast<sockaddr*>(&ss), &len);
      if (fd == kNoSocket) {
        const int err = SocketErrno();
        if (err == EINTR || err == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: try again on the next wake
      }
      Pending p;
      p.fd = fd;
      p.peer = peerAddress(ss);
      p.peer_port = portOf(ss);
      p.deadline = SteadyClock::now() + kRequestDeadline;
      admit(std::move(p));
    }
  }

  // Each client may keep kPerClient requests waiting, and all together
  // kMaxPending: over that, the client's (or everyone's) oldest waiting
  // connection gives way, so a newcomer that sends its request at once is
  // always read.
  void admit(Pending p) {
    std::size_t mine = 0;
    auto oldest_mine = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->peer != p.peer) continue;
      if (oldest_mine == pending_.end()) oldest_mine = it;
      ++mine;
    }
    if (mine >= kPerClient) {
      closeFd(oldest_mine->fd);
      pending_.erase(oldest_mine);
    } else if (pending_.size() >= kMaxPending) {
      closeFd(pending_.front().fd);
      pending_.pop_front();
    }
    pending_.push_back(std::move(p));
  }

  void dispatch(std::list<Pending>::iterator it) {
    Job job;
    job.slow = !(it->buf.starts_with("GET ") || it->buf.starts_with("HEAD "));
    job.conn.fd = it->fd;
    job.conn.peer = std::move(it->peer);
    job.conn.peer_port = it->peer_port;
    job.conn.deadline = it->deadline;
    job.conn.buf.swap(it->buf);
    pending_.erase(it);
    std::lock_guard l(mu_);
    if (jobs_.size() >= kMaxPending) {
      closeFd(job.conn.fd);
      return;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  // One worker always stays for quick requests: slow ones (reports, which
  // wait on the account) may hold all but one.
  void work() {
    std::unique_lock l(mu_);
    while (true) {
      auto it = jobs_.end();
      cv_.wait(l, [&] {
        if (stopping_) return true;
        it = std::find_if(jobs_.begin(), jobs_.end(),
                          [&](const Job& j) { return !j.slow || slow_busy_ < kWorkers - 1; });
        return it != jobs_.end();
      });
      if (stopping_) return;
      Job job = std::move(*it);
      jobs_.erase(it);
      if (job.slow) ++slow_busy_;
      l.unlock();
      {
        BufferedStream s(job.conn.fd, std::move(job.conn.buf), job.conn.peer, job.conn.peer_port,
                         job.conn.deadline);
        srv_.ServeOne(s);
      }
      ::shutdown(job.conn.fd, kShutWrite);
      closeFd(job.conn.fd);
      l.lock();
      if (job.slow) {
        --slow_busy_;
        cv_.notify_all();
      }
    }
  }

  // Requests that are being answered get kStopGrace; the rest are closed.
  void shutdown() {
    if (workers_.empty()) return;
    for (auto& p : pending_) closeFd(p.fd);
    pending_.clear();
    auto until = SteadyClock::now() + kStopGrace;
    {
      std::unique_lock l(mu_);
      while (!jobs_.empty() && SteadyClock::now() < until) {
        l.unlock();
        std::this_thread::sleep_for(10ms);
        l.lock();
      }
      stopping_ = true;
      for (auto& j : jobs_) closeFd(j.conn.fd);
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  SocketFd listen_;
  Waker wake_;
  std::atomic<bool> stop_{false};
  RoutingServer srv_;
  std::list<Pending> pending_;  // the listener thread's own
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  int slow_busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

Result<SocketFd> listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0) {
    return Fail(Error("unknown host"));
  }
  SocketFd fd = kNoSocket;
  int err = 0;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == kNoSocket) {
      err = SocketErrno();
      continue;
    }
    ExclusiveRebind(fd);
    int yes = 1;
    if (a->ai_family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    if (::bind(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) == 0 && ::listen(fd, 64) == 0) break;
    err = SocketErrno();
    CloseSocket(fd);
    fd = kNoSocket;
  }
  ::freeaddrinfo(res);
  if (fd == kNoSocket && err != 0) {
    return Fail(WithDetail(Error(SocketErrorText(err)), std::error_code(err, std::generic_category())));
  }
  if (fd == kNoSocket) return Fail(Error("cannot bind"));
  return fd;
}

int boundPort(SocketFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return portOf(ss);
}

}  // namespace

vigrel::Status ServeHTTP(std::stop_token stop, const std::string& host, int port,
                         const std::function<void(httplib::Server&, int port)>& routes,
                         const std::function<void(int)>& bound) {
  auto fd = listenOn(host, port);
  if (!fd) return Fail(fd.error());
  int actual = boundPort(*fd);
  Listener l(*fd, [&](httplib::Server& s) { routes(s, actual); });
  if (bound) bound(actual);
  std::stop_callback onStop(stop, [&] { l.Stop(); });
  l.Run();
  CloseSocket(*fd);
  return Ok();
}

}  // namespace vigrel::localapi
