/*
 * Messages go through the resolver's own Writer and Reader: Query makes the bytes, Answer copies
 * ID and question out of them, and Decode turns a reply into plain fields. FakeUpstream stands in
 * for the exchanger inside the process, while PlainServer is reached over real sockets. Both may
 * run their script on another thread, so what a script uses must live until Join or the destructor
 * has returned.
 */
#pragma once
// Helpers for the resolver's tests: building queries and upstream answers,
// reading replies back, a scripted exchanger and a scripted plain DNS
// server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/server.h"
#include "dns/wire.h"

namespace vigrel::dns::test {

inline Bytes Query(std::string_view name, std::uint16_t type, std::uint16_t id = 0x1234,
                   std::optional<std::uint16_t> edns = std::nullopt, std::uint16_t flags = wire::FlagRD) {
  // More than enough: 12 bytes of header, at most 255 of name, 4 of type and class and 11 of OPT
  // record.
  Bytes b(600);
  Writer w(b);
  w.U16(id);
  w.U16(flags);
  // The four counts: one question, no answers, no authority records, and one additional record if
  // EDNS is asked for.
  w.U16(1);
  w.U16(0);
  w.U16(0);
  w.U16(edns ? 1 : 0);
  w.Bytes(Name::FromText(name).value().Bytes());
  w.U16(type);
  w.U16(wire::ClassIN);
  if (edns) {
    w.U8(0);  // root owner
    w.U16(wire::TypeOPT);
    // In an OPT record the class field carries the UDP payload size the sender accepts.
    w.U16(*edns);
    w.U32(0);
    w.U16(0);
  }
  // Cuts the buffer to what was written; zeros left at the end would be part of the message.
  b.resize(w.Size());
  return b;
}

struct RR {
  std::uint16_t type = wire::TypeA;
  std::uint32_t ttl = 60;
  Bytes rdata;
  std::string owner;  // empty: a pointer to the question name
  std::uint16_t cls = wire::ClassIN;
};

inline RR A(std::string_view ip, std::uint32_t ttl = 60) {
  RR r;
  r.type = wire::TypeA;
  r.ttl = ttl;
  // Sized first, because inet_pton writes its 4 bytes straight into the buffer.
  r.rdata.resize(4);
  inet_pton(AF_INET, std::string(ip).c_str(), r.rdata.data());
  return r;
}

inline RR AAAA(std::string_view ip, std::uint32_t ttl = 60) {
  RR r;
  r.type = wire::TypeAAAA;
  r.ttl = ttl;
  r.rdata.resize(16);
  inet_pton(AF_INET6, std::string(ip).c_str(), r.rdata.data());
  return r;
}

inline RR CNAME(std::string_view target, std::uint32_t ttl = 60) {
  RR r;
  r.type = wire::TypeCNAME;
  r.ttl = ttl;
  auto n = Name::FromText(target).value();
  // The name sits in a fixed array, of which only the first len bytes are in use.
  r.rdata.assign(n.wire.begin(), n.wire.begin() + n.len);
  return r;
}

inline RR TXT(std::size_t len, std::uint32_t ttl = 60) {
  RR r;
  r.type = wire::TypeTXT;
  r.ttl = ttl;
  while (len > 0) {  // character strings of up to 255 bytes, rdata of len bytes in all
    // One byte of len goes to the length prefix. For len 300 the first chunk is 255 and uses 256,
    // leaving 44; the second is 43 and uses those 44, so the rdata is exactly 300 bytes.
    std::size_t chunk = std::min<std::size_t>(255, len - 1);
    r.rdata.push_back(static_cast<std::uint8_t>(chunk));
    r.rdata.insert(r.rdata.end(), chunk, 'x');
    len -= 1 + chunk;
  }
  return r;
}

// An answer to query (its question, its ID) with the given records.
inline Bytes Answer(std::span<const std::uint8_t> query, const std::vector<RR>& rrs,
                    std::uint8_t rcode = wire::RcodeNoError, std::uint16_t extra_flags = 0) {
  Reader r(query);
  Header h;
  ReadHeader(r, h);
  Question q;
  ReadQuestion(r, &q);
  // Larger than the 65535 bytes a DNS message can have over TCP, so answers of any legal size fit.
  Bytes b(70000);
  Writer w(b);
  w.U16(h.id);
  // RD is echoed from the query, and the response code goes in the low four bits.
  w.U16(static_cast<std::uint16_t>(wire::FlagQR | wire::FlagRA | (h.flags & wire::FlagRD) | rcode | extra_flags));
  w.U16(1);
  w.U16(static_cast<std::uint16_t>(rrs.size()));
  w.U16(0);
  w.U16(0);
  w.Bytes(q.name.Bytes());
  w.U16(q.type);
  w.U16(q.cls);
  for (const auto& rr : rrs) {
    if (rr.owner.empty()) {
      // A compression pointer: the top two bits mark it and the rest is offset 12, where the
      // question name starts right after the header.
      w.U16(0xC00C);
    } else {
      w.Bytes(Name::FromText(rr.owner).value().Bytes());
    }
    w.U16(rr.type);
    w.U16(rr.cls);
    w.U32(rr.ttl);
    w.U16(static_cast<std::uint16_t>(rr.rdata.size()));
    w.Bytes(rr.rdata);
  }
  b.resize(w.Size());
  return b;
}

// A reply read back for assertions.
struct Decoded {
  Header h;
  std::optional<Question> q;
  std::string qname;  // normalised
  struct Rec {
    std::uint16_t type, cls;
    std::uint32_t ttl;
    Bytes rdata;
  };
  std::vector<Rec> an, ns;
  std::uint8_t rcode() const { return h.Rcode(); }
  // Four bytes of rdata are printed as IPv4 and anything else as IPv6, so this suits address
  // records only. An index out of range throws.
  std::string addr(std::size_t i) const {
    char buf[64];
    const auto& d = an.at(i).rdata;
    inet_ntop(d.size() == 4 ? AF_INET : AF_INET6, d.data(), buf, sizeof buf);
    return buf;
  }
};

// Returns nothing as soon as a part can't be read. It reads at most one question, then the answer
// and authority sections; additional records are left unread.
inline std::optional<Decoded> Decode(std::span<const std::uint8_t> m) {
  Reader r(m);
  Decoded d;
  if (!ReadHeader(r, d.h)) return std::nullopt;
  if (d.h.qdcount) {
    Question q;
    if (!ReadQuestion(r, &q)) return std::nullopt;
    AppendNormalized(q.name, d.qname);
    d.q = q;
  }
  for (int sec = 0; sec < 2; ++sec) {
    unsigned n = sec == 0 ? d.h.ancount : d.h.nscount;
    for (unsigned i = 0; i < n; ++i) {
      Record rec;
      if (!ReadRecord(r, &rec)) return std::nullopt;
      // The record gives its rdata as an offset into the message. The bytes are copied, so they
      // stay valid after the message is gone.
      Decoded::Rec x{rec.type, rec.cls, rec.ttl,
                     Bytes(m.begin() + static_cast<std::ptrdiff_t>(rec.rdata),
                           m.begin() + static_cast<std::ptrdiff_t>(rec.rdata + rec.rdlen))};
      (sec == 0 ? d.an : d.ns).push_back(std::move(x));
    }
  }
  return d;
}

// Big-endian, and the message must have at least two bytes.
inline std::uint16_t IDOf(std::span<const std::uint8_t> m) { return static_cast<std::uint16_t>((m[0] << 8) | m[1]); }

// An exchanger answering from a script, on a thread of its own (as the
// real client does) unless inline_done is set.
class FakeUpstream final : public Exchanger {
 public:
  using Script = std::function<Result<Bytes>(const Bytes& query)>;
  explicit FakeUpstream(Script s, std::string name = "fake") : script_(std::move(s)), name_(std::move(name)) {}
  ~FakeUpstream() override { Join(); }
  // Waits for every exchange started so far to deliver its answer, so that
  // what the script uses may go away.
  void Join() {
    std::vector<std::thread> started;
    {
      std::lock_guard l(mu_);
      // The threads are taken out under the lock and joined without it. A done callback that
      // starts another exchange needs the same lock, and joining while holding it would deadlock.
      started.swap(threads_);
    }
    for (auto& t : started) t.join();
  }
  void Exchange(Bytes query, ExchangeDone done) override {
    calls.fetch_add(1);
    {
      std::lock_guard l(mu_);
      // Copied here, before the query is moved into the thread below.
      queries.push_back(query);
    }
    if (inline_done) {
      done(script_(query));
      return;
    }
    std::lock_guard l(mu_);
    // The thread owns the query and the callback, but uses script_ through this, so the object
    // must outlive it; the destructor's Join sees to that. Exchanges may overlap, so a script with
    // shared state needs its own locking.
    threads_.emplace_back([this, q = std::move(query), d = std::move(done)]() { d(script_(q)); });
  }
  void Reset() override { resets.fetch_add(1); }
  std::string Name() const override { return name_; }

  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  bool inline_done = false;
  std::vector<Bytes> queries;  // read after the exchanges finished

 private:
  Script script_;
  std::string name_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A plain DNS server on 127.0.0.1 (UDP and TCP, one port) answering from a
// script. udp_tc makes every UDP answer a truncated header.
class PlainServer {
 public:
  using Script = std::function<std::optional<Bytes>(const Bytes& query, bool tcp)>;
  using Decoy = std::function<std::vector<Bytes>(const Bytes& query)>;
  // decoy: datagrams sent over UDP before each real answer.
  explicit PlainServer(Script s, Decoy decoy = {}) : script_(std::move(s)), decoy(std::move(decoy)) {
    // UDP binds to port 0 and gets a free port, then TCP tries the same number. Another process
    // may hold it for TCP, so both sockets are closed and a new pair is tried, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 16) == 0) break;
      ::close(udp_);
      ::close(tcp_);
    }
    ::pipe(wake_);
    // Started last, because run uses the sockets and the pipe at once.
    thread_ = std::thread([this] { run(); });
  }
  ~PlainServer() {
    ::write(wake_[1], "x", 1);
    // The byte in the pipe ends the poll and run returns. The descriptors are closed only after
    // the join, so the thread never polls a closed one.
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::atomic<int> udp_queries{0}, tcp_queries{0};
  std::atomic<bool> udp_tc{false};
  std::vector<std::uint16_t> Ids() {
    std::lock_guard l(mu_);
    return ids_;
  }

 private:
  void run() {
    while (true) {
      pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // One thread serves UDP and TCP in turn, so the script is never called twice at once. A
      // timeout just goes round again.
      if (::poll(fds, 3, 1000) < 0) continue;
      // Checked first, so stopping comes before any queries still waiting.
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) {
        std::uint8_t buf[65535];
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          udp_queries.fetch_add(1);
          Bytes q(buf, buf + n);
          if (n >= 2) {
            std::lock_guard l(mu_);
            ids_.push_back(IDOf(q));
          }
          if (decoy) {
            // Decoys leave from the same socket and port as the real answer, so a client can tell
            // them apart only by their content.
            for (const auto& d : decoy(q)) ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
          }
          // A script that returns nothing sends no reply, which makes the client run into its
          // timeout.
          if (auto a = script_(q, false)) {
            if (udp_tc) {
              if (auto n = truncate(*a, a->size(), 0)) a->resize(*n);
            }
            ::sendto(udp_, a->data(), a->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c >= 0) {
          // A client that connects and sends nothing would block the only thread; after 2 seconds
          // without data the read fails and the connection is closed.
          timeval tv{2, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          std::uint8_t len[2];
          if (readAll(c, len, 2)) {
            // Over TCP each message follows a two-byte big-endian length: 01 02 means 258 bytes.
            // One query is answered per connection.
            Bytes q((len[0] << 8) | len[1]);
            if (readAll(c, q.data(), q.size())) {
              tcp_queries.fetch_add(1);
              if (auto a = script_(q, true)) {
                std::uint8_t l[2] = {static_cast<std::uint8_t>(a->size() >> 8), static_cast<std::uint8_t>(a->size())};
                ::write(c, l, 2);
                ::write(c, a->data(), a->size());
              }
            }
          }
          ::close(c);
        }
      }
    }
  }
  // A single read may return only part of the data, so it repeats until n bytes have arrived. End
  // of stream, an error or the receive timeout gives false.
  static bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  Script script_;
  Decoy decoy;
  std::mutex mu_;
  // Written by the server thread and read by the test, so both sides hold mu_; Ids returns a copy.
  std::vector<std::uint16_t> ids_;
  int udp_ = -1, tcp_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vigrel::dns::test
