/*
 * Decides whether a sign-in page is holding the network and switches the agent to the network's
 * DNS while it does. checkCaptive drives the rest: once the upstream looks down, captivePortal
 * resolves the probe host through lookupVia, fetches the page over a plain socket and leaves the
 * verdict to portalAnswer. Each network step starts one asynchronous operation on a local
 * io_context and blocks in runUntil until its handler sets a flag or the deadline passes. The
 * state shared with the firewall is State::captive_until, so the firewall callback has to run
 * after that field opens or closes a window.
 */
#include "guards/captive.h"

#include <openssl/rand.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <optional>

#include "core/findings.h"
#include "core/log.h"
#include "core/socket_mark.h"
#include "core/strings.h"
#include "dns/wire.h"

namespace vigrel::guards {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kFindingCaptive = "captive-portal";
constexpr std::string_view kCaptiveReason =
    "This network has a sign-in page. Vigrel is using the network's own DNS, still filtered, for up to 15 minutes so "
    "the page can load.";
constexpr std::string_view kCaptiveDetected = "captive portal detected; using the network's DNS {} until sign-in completes";
constexpr std::string_view kCaptiveBack = "captive portal: back to DNS over HTTPS";

// The most header bytes a probe answer may have before the body.
constexpr std::size_t kMaxHeader = 16 * 1024;

// A server entry: an address alone (the given port) or "addr:port" /
// "[v6]:port".
std::optional<asio::ip::address> serverAddress(std::string_view entry, std::uint16_t& port) {
  std::error_code ec;
  // The whole entry is tried as an address first, because a bare IPv6 address such as
  // "2001:db8::1" would otherwise be cut at its last colon and lose a group to the port.
  auto whole = asio::ip::make_address(std::string(entry), ec);
  if (!ec) return whole;
  std::string_view host, p;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') return std::nullopt;
    host = entry.substr(1, close - 1);
    p = entry.substr(close + 2);
  } else {
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, colon);
    p = entry.substr(colon + 1);
    // A colon left in the host means an unbracketed IPv6 form with something unparsable in it. It
    // is refused, since where the address ends and the port begins would be ambiguous.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned v = 0;
  auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The text must be digits to its end and the value 1 to 65535; without the upper bound 65536
  // would narrow to port 0. The caller's port is written only after the address parsed too, so a
  // failed entry leaves it as it was.
  if (err != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return std::nullopt;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  port = static_cast<std::uint16_t>(v);
  return a;
}

// Runs io until done is set or the deadline passes; true when done.
bool runUntil(asio::io_context& io, const bool& done, Steady::time_point deadline) {
  // An io_context that ran out of work stays stopped, and the previous step usually left it so.
  // Without the restart run_one_until would return 0 at once and the new operation would look like
  // a timeout.
  io.restart();
  while (!done && Steady::now() < deadline) {
    // Zero means the deadline passed or no work is left; in both cases done can no longer change,
    // so looping on would gain nothing.
    if (io.run_one_until(deadline) == 0) break;
  }
  return done;
}

// Called between open and connect, so that the mark is already set when the first packet leaves. A
// failure to set it is ignored and the probe goes on.
template <class Socket>
void markSocket(Socket& s) {
  (void)MarkSocket(static_cast<std::intptr_t>(s.native_handle()), kAgentSocketMark);
}

std::uint16_t randomID() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    id = static_cast<std::uint16_t>(Steady::now().time_since_epoch().count());
  }
  return id;
}

// The first A record of an answer to query, or the zero address.
dns::IPAddr firstA(std::span<const std::uint8_t> answer) {
  auto parsed = dns::ParseToAnswers(answer);
  if (!parsed || parsed->header.Rcode() != 0) return {};
  dns::Reader r(answer, parsed->answers);
  // Records of other types, such as a CNAME ahead of the address, are stepped over. A record that
  // cannot be read ends the search with the zero address, because the start of the next one is
  // then unknown.
  for (std::uint16_t i = 0; i < parsed->header.ancount; ++i) {
    dns::Record rec;
    if (!dns::ReadRecord(r, &rec)) return {};
    if (rec.type == dns::wire::TypeA && rec.cls == dns::wire::ClassIN && rec.rdlen == 4) {
      return dns::IPAddr::V4(std::span<const std::uint8_t, 4>(answer.data() + rec.rdata, 4));
    }
  }
  return {};
}

// ---- The probe's HTTP answer, read incrementally.

struct Answer {
  int status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> length;
  std::size_t header_end = 0;  // offset of the body in raw
};

// Empty means either that the blank line has not arrived yet or that the head is malformed. The
// caller treats both alike: it reads on until the head parses, kMaxHeader is exceeded or the
// stream ends.
std::optional<Answer> parseHead(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Answer a;
  a.header_end = end + 4;
  auto lines = Split(raw.substr(0, end), "\r\n");
  if (lines.empty()) return std::nullopt;
  std::string_view status = lines[0];
  // "HTTP/1.1 200 OK"
  if (!HasPrefix(status, "HTTP/1.") || status.size() < 12 || status[8] != ' ') return std::nullopt;
  // In "HTTP/1.1 200 OK" the space is at offset 8, the code at 9 to 11 and the next space at 12. A
  // line of exactly 12 characters, with no reason text, is accepted as well.
  auto code = status.substr(9, 3);
  int v = 0;
  auto [p, err] = std::from_chars(code.data(), code.data() + 3, v);
  if (err != std::errc() || p != code.data() + 3 || (status.size() > 12 && status[12] != ' ')) return std::nullopt;
  a.status = v;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ToLower(TrimSpace(line.substr(0, colon)));
    std::string value = ToLower(TrimSpace(line.substr(colon + 1)));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) a.chunked = true;
    if (name == "content-length") {
      std::uint64_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A length that is not a plain number stays unset, and the body then counts as unfinished
      // until kProbeBody bytes came or the stream ended.
      if (e == std::errc() && q == value.data() + value.size()) a.length = n;
    }
  }
  return a;
}

// The decoded body of a chunked answer, at most limit bytes; complete when
// the last chunk was seen.
std::string dechunk(std::string_view raw, std::size_t limit, bool& complete) {
  // Decodes from the start of the body on each call, so it keeps no state between reads. For
  // "4\r\nSucc\r\n3\r\ness\r\n0\r\n" the first data starts at 3 and the next size at 3 + 4 + 2 =
  // 9; the second data starts at 12 and the last size at 17, giving "Success" and complete.
  std::string out;
  complete = false;
  std::size_t pos = 0;
  while (out.size() < limit) {
    auto eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string_view size_text = raw.substr(pos, eol - pos);
    // Chunk extensions follow a semicolon and do not belong to the size.
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = TrimSpace(size_text);
    std::uint64_t n = 0;
    auto [p, err] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
    if (err != std::errc() || p != size_text.data() + size_text.size()) break;
    if (n == 0) {
      complete = true;
      break;
    }
    std::size_t start = eol + 2;
    std::size_t have = raw.size() > start ? raw.size() - start : 0;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, have));
    out.append(raw.substr(start, take));
    // The chunk has only partly arrived. What is there stays in the output, so a stream that ends
    // here can still be judged, but complete remains false.
    if (take < n) break;
    pos = start + n + 2;
    if (pos > raw.size()) break;
  }
  // The loop tests the limit only between chunks, so a single large chunk can overshoot it.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string probePath() {
  std::string_view url = CaptiveProbeURL;
  std::string_view rest = url.substr(url.find("://") + 3);
  auto slash = rest.find('/');
  return slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
}

}  // namespace

// Both conditions are needed, since a portal may serve its own page with status 200. The body is
// clipped here as well, so the verdict does not depend on how much a caller passes in.
bool portalAnswer(int status, std::string_view body) {
  if (body.size() > kProbeBody) body = body.substr(0, kProbeBody);
  return !(status == 200 && body.find("Success") != std::string_view::npos);
}

dns::IPAddr lookupVia(const std::vector<std::string>& servers, std::string_view host, std::uint16_t port) {
  if (servers.empty()) return {};
  // An entry that carries its own port overrides the port argument, which is only the default.
  auto addr = serverAddress(servers.front(), port);
  if (!addr) return {};
  auto name = dns::Name::FromText(host);
  if (!name) return {};
  const auto start = Steady::now();
  const auto deadline = start + kLookupTotal;

  asio::io_context io;
  asio::ip::udp::socket sock(io);
  std::error_code ec;
  asio::ip::udp::endpoint ep(*addr, port);
  sock.open(ep.protocol(), ec);
  if (ec) return {};
  markSocket(sock);
  // A connected socket: only datagrams from the server reach it. Connecting
  // a UDP socket does not wait, so the dial limit is never the one hit.
  bool connected = false;
  sock.async_connect(ep, [&](std::error_code e) {
    ec = e;
    connected = true;
  });
  // The handler stores its error in ec, so the second test tells a failed connect from one that is
  // still pending.
  if (!runUntil(io, connected, std::min(deadline, start + kLookupDial)) || ec) return {};

  dns::Question q;
  q.name = *name;
  q.type = dns::wire::TypeA;
  q.cls = dns::wire::ClassIN;
  std::array<std::uint8_t, 512> query{};
  const std::uint16_t id = randomID();
  std::size_t qlen = dns::buildQuery(id, q, query);
  if (qlen == 0) return {};
  const std::span<const std::uint8_t> qspan(query.data(), qlen);
  sock.send(asio::buffer(query.data(), qlen), 0, ec);
  if (ec) return {};

  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    bool got = false;
    std::size_t n = 0;
    // The handler refers to locals of this pass. If the wait times out the function returns with
    // the receive pending, and the handler is destroyed with the socket and io_context without
    // being run.
    sock.async_receive(asio::buffer(buf), [&](std::error_code e, std::size_t len) {
      ec = e;
      n = len;
      got = true;
    });
    // Every pass waits for the same deadline, so a stream of unrelated datagrams cannot prolong
    // the lookup beyond kLookupTotal.
    if (!runUntil(io, got, deadline)) return {};
    if (ec) return {};
    std::span<const std::uint8_t> ans(buf.data(), n);
    // Anything but the answer to this query (another ID, the query echoed,
    // another question) is ignored.
    if (n < 2 || ((ans[0] << 8) | ans[1]) != id || !dns::answersQuery(ans, qspan)) continue;
    return firstA(ans);
  }
}

bool captivePortal(const std::vector<std::string>& servers, ProbePorts ports) {
  dns::IPAddr ip = lookupVia(servers, CaptiveProbeHost, ports.dns);
  if (ip.IsUnspecified()) return false;
  std::error_code ec;
  auto addr = asio::ip::make_address(ip.String(), ec);
  if (ec) return false;
  const auto start = Steady::now();
  // The clock starts after the lookup, which has its own 5 s limit. Together they take at most
  // about 11 s, well inside the 60 s test window.
  const auto deadline = start + kProbeTotal;

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  asio::ip::tcp::endpoint ep(addr, ports.http);
  sock.open(ep.protocol(), ec);
  if (ec) return false;
  markSocket(sock);
  bool connected = false;
  sock.async_connect(ep, [&](std::error_code e) {
    ec = e;
    connected = true;
  });
  if (!runUntil(io, connected, std::min(deadline, start + kProbeConnect)) || ec) return false;

  // Whatever address the request went to, it names the probe host.
  const std::string request = "GET " + probePath() + " HTTP/1.1\r\nHost: " + std::string(CaptiveProbeHost) +
                              "\r\nUser-Agent: Lumivale-Vigrel\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  bool written = false;
  asio::async_write(sock, asio::buffer(request), [&](std::error_code e, std::size_t) {
    ec = e;
    written = true;
  });
  if (!runUntil(io, written, deadline) || ec) return false;

  std::string raw;
  std::optional<Answer> head;
  std::array<char, 4096> buf{};
  for (;;) {
    // The head is parsed once and then kept; raw still holds it, which is why the body is taken
    // from header_end on.
    if (!head) {
      head = parseHead(raw);
      if (!head && raw.size() > kMaxHeader) return false;
      // A redirect or any other status is the answer; its body is not needed.
      if (head && head->status != 200) return true;
    }
    std::string body;
    bool complete = false;
    if (head) {
      std::string_view rest = std::string_view(raw).substr(head->header_end);
      if (head->chunked) {
        body = dechunk(rest, kProbeBody, complete);
      } else {
        body = std::string(rest.substr(0, std::min(rest.size(), kProbeBody)));
        // Without a Content-Length the end of the body is unknown and this stays false. A length
        // of 0 is complete at once, and a 200 with an empty body then counts as a portal.
        complete = head->length && rest.size() >= *head->length;
      }
      // Judging as soon as the body suffices avoids waiting for a server that ignores "Connection:
      // close".
      if (complete || body.size() >= kProbeBody) return portalAnswer(head->status, body);
    }
    bool got = false;
    std::size_t n = 0;
    sock.async_read_some(asio::buffer(buf), [&](std::error_code e, std::size_t len) {
      ec = e;
      n = len;
      got = true;
    });
    const bool in_time = runUntil(io, got, deadline);
    if (!in_time || ec) {
      // Without a whole head the request failed. With one, the body read so
      // far is what the answer had (end of stream, reset or the limit).
      if (!head) return false;
      // A 200 whose body already contains "Success" is therefore no portal even if the answer was
      // cut short.
      return portalAnswer(head->status, body);
    }
    raw.append(buf.data(), n);
  }
}

void checkCaptive(Host& h, State& st, const std::function<void(bool)>& applyFirewall, ProbePorts ports) {
  auto firewall = [&] {
    if (applyFirewall) applyFirewall(false);
  };
  if (h.captive()) {
    const bool back = h.probeUpstream().has_value();
    // While captive, the mode ends when the upstream answers again or the window has run out,
    // whichever comes first. After a timeout the agent is back to normal even with the upstream
    // still down, and a later check may detect the portal afresh.
    if (!back && !(h.now() > st.captive_until)) return;
    h.setCaptive({});
    // Cleared before the firewall is applied, because the port-53 rule depends on this value.
    st.captive_until = WallTime{};
    firewall();
    log::Line(kCaptiveBack);
    return;
  }

  const dns::Server::Health health = h.upstreamHealth();
  // An upstream that has never answered has no last_ok and is not stale; only its failure count
  // can start a test. With a last answer 130 s old, a single failure or none is enough.
  const bool stale = health.last_ok != WallTime{} && h.clock().Now() - health.last_ok >= kCaptiveStale;
  if (health.fails < kCaptiveFails && !stale) return;
  // The counters describe past queries, so the upstream is tried once more before plain DNS is let
  // through.
  if (h.probeUpstream()) return;
  const std::vector<std::string> servers = h.platform().dns.NetworkDNS().servers;
  if (servers.empty()) return;

  // While the test runs the firewall lets plain DNS and the portal through.
  st.captive_until = h.now() + kCaptiveTest;
  firewall();
  if (captivePortal(servers, ports)) {
    // The window moves from 60 s to 900 s without another firewall call: the rule is already left
    // out and stays so while the time lies ahead.
    st.captive_until = h.now() + kCaptiveWindow;
    h.setCaptive(servers);
    log::Printf(fmt::runtime(kCaptiveDetected), ListText(servers));
    h.Event(category::kTamper, kFindingCaptive, kCaptiveReason);
    return;
  }
  // No portal: the test window is closed now instead of running out its 60 s.
  st.captive_until = WallTime{};
  firewall();
}

}  // namespace vigrel::guards
