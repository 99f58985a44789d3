/*
 * Checks the nftables firewall in two ways: nftActive is given listings as plain strings, and the
 * NftNamespace tests load real rules and send real traffic. Those tests bind listeners first,
 * apply rules, then try to reach the listeners with and without the agent's socket mark. Active is
 * asked after each change, because it must agree with the options applied and with nothing else.
 * Remove runs before and after each namespace test, so no table carries over from one to the next.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/socket_mark.h"
#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;

RuleOptions full() {
  RuleOptions o;
  o.block_dot = o.block_doh = o.force_dns = true;
  return o;
}

// Covers empty, broken and well-formed but wrongly shaped JSON, and plain error text. Each must
// give false and not throw, since a listing that cannot be understood proves nothing about the
// rules.
TEST(NftActive, UnreadableListingsAreNotActive) {
  for (std::string_view out : {"", "{", "[]", "{\"nftables\": 3}", "{\"nftables\": []}",
                               "{\"nftables\": [{\"metainfo\": {}}]}", "Error: No such file or directory\n"}) {
    EXPECT_FALSE(nftActive(out, full())) << out;
  }
}

// ---------------------------------------------------------------------------
// For real, in a network namespace of the test's own (tests/e2e/
// test_firewall_linux.py runs these there): addresses of public resolvers
// on its loopback, listeners on them, and clients with and without the
// agent's mark.

bool inNamespace() { return std::getenv("VIGREL_IN_NETNS") != nullptr && ::geteuid() == 0 && !FindTool("nft").empty(); }

// Runs a command through the shell and returns stdout and stderr together, so that nft's own error
// text appears in failure messages. The exit status is not reported, and a failed popen gives an
// empty string.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// sockaddr_storage is large enough for either family; len carries the size of the one actually
// filled in, which bind, connect and sendto need.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// A colon in the text selects IPv6, since no IPv4 address contains one. The port is stored in
// network byte order.
Addr addr(const std::string& ip, int port) {
  Addr a;
  if (ip.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr);
    a.len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &s4->sin_addr);
    a.len = sizeof *s4;
  }
  return a;
}

// Owns one descriptor and closes it at the end of the scope; a negative value, from a failed
// socket or listener, is left alone. Do not copy an Fd, as both copies would close the same
// number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns a bound socket that the caller must close, or -1 when bind fails, for example because
// the address is not configured on the machine.
int listener(const std::string& ip, int port, int type) {
  Addr a = addr(ip, port);
  int fd = ::socket(a.ss.ss_family, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) return -1;
  // There is no accept anywhere: the kernel completes connections into the backlog, which is
  // enough for connect to succeed on the client's side.
  if (type == SOCK_STREAM) ::listen(fd, 16);
  // A receive gives up after 300,000 microseconds, or 0.3 s. Without this, checking that a
  // datagram does not arrive would block for good.
  timeval tv{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool tcpReaches(const std::string& ip, int port, bool marked) {
  Addr a = addr(ip, port);
  Fd fd(::socket(a.ss.ss_family, SOCK_STREAM, 0));
  // The mark has to be on the socket before connect, because the first packet already passes the
  // output rules.
  if (marked) {
    EXPECT_TRUE(MarkSocket(fd.get(), kAgentSocketMark));
  }
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a.ss), a.len) == 0;
}

// Whether a datagram from a client arrives at the listener.
bool udpReaches(int server, const std::string& ip, int port, bool marked) {
  Addr a = addr(ip, port);
  Fd fd(::socket(a.ss.ss_family, SOCK_DGRAM, 0));
  if (marked) {
    EXPECT_TRUE(MarkSocket(fd.get(), kAgentSocketMark));
  }
  ::sendto(fd.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&a.ss), a.len);
  // The result of sendto is not looked at. A blocked datagram shows up here instead, as a receive
  // that times out with -1 where the single byte "q" would have given 1.
  char buf[8];
  return ::recv(server, buf, sizeof buf, 0) == 1;
}

class NftNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once with dir_ still empty. TearDown tests for that, so outside the
    // namespace neither the machine's rules nor any folder is touched.
    if (!inNamespace()) GTEST_SKIP() << "runs in a network namespace of its own (e2e_firewall_linux)";
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("vigrel-nft-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_TRUE(fw_.Remove());
  }
  void TearDown() override {
    if (!dir_.empty()) {
      (void)fw_.Remove();
      fs::remove_all(dir_);
    }
  }
  RuleOptions opts(bool force = true, bool captive = false) {
    RuleOptions o = full();
    o.force_dns = force;
    o.captive = captive;
    o.dir = dir_;
    return o;
  }
  std::string listing() { return sh("nft -j list table inet lumivale_vigrel"); }

  // run_ must stay declared before fw_, which is built from *run_ and is destroyed first.
  std::unique_ptr<Runner> run_ = NewProcessRunner({kCmdLimit, kCmdDetailLimit});
  LinuxFirewall fw_{*run_};
  fs::path dir_;
};

TEST_F(NftNamespace, RefusesUnmarkedClientsAndPassesMarkedOnes) {
  Fd doh4(listener("8.8.8.8", 443, SOCK_STREAM)), doh6(listener("2606:4700:4700::1111", 443, SOCK_STREAM)),
      dot(listener("1.1.1.1", 853, SOCK_STREAM)), dns_tcp(listener("192.0.2.53", 53, SOCK_STREAM)),
      dns_udp(listener("192.0.2.53", 53, SOCK_DGRAM)), local_udp(listener("127.0.0.1", 53, SOCK_DGRAM));
  // Stops early if a bind failed, since a missing listener would look just like a blocked one.
  for (int fd : {doh4.get(), doh6.get(), dot.get(), dns_tcp.get(), dns_udp.get(), local_udp.get()}) ASSERT_GE(fd, 0);
  ASSERT_TRUE(tcpReaches("8.8.8.8", 443, false));  // nothing in the way yet

  ASSERT_TRUE(fw_.Apply(opts()));
  EXPECT_TRUE(fw_.Active(opts()));
  // The loaded table also forces DNS, so it does not count as active for options that leave this
  // out. More rules than asked for are a mismatch too.
  EXPECT_FALSE(fw_.Active(opts(false)));
  // The rules file does not stay behind.
  EXPECT_TRUE(fs::is_empty(dir_));

  struct Target {
    std::string ip;
    int port;
  } blocked[] = {{"8.8.8.8", 443}, {"2606:4700:4700::1111", 443}, {"1.1.1.1", 853}, {"192.0.2.53", 53}};
  for (const auto& t : blocked) {
    EXPECT_FALSE(tcpReaches(t.ip, t.port, false)) << t.ip << ":" << t.port;
    EXPECT_TRUE(tcpReaches(t.ip, t.port, true)) << t.ip << ":" << t.port;
  }
  EXPECT_FALSE(udpReaches(dns_udp.get(), "192.0.2.53", 53, false));
  EXPECT_TRUE(udpReaches(dns_udp.get(), "192.0.2.53", 53, true));
  EXPECT_TRUE(udpReaches(local_udp.get(), "127.0.0.1", 53, false));  // the agent itself stays reachable

  // A captive-portal window opens plain DNS, nothing else.
  ASSERT_TRUE(fw_.Apply(opts(true, true)));
  EXPECT_TRUE(fw_.Active(opts(true, true)));
  // The second Apply replaced the first table and did not add to it, so the options without the
  // captive window no longer match.
  EXPECT_FALSE(fw_.Active(opts()));
  EXPECT_TRUE(udpReaches(dns_udp.get(), "192.0.2.53", 53, false));
  EXPECT_TRUE(tcpReaches("192.0.2.53", 53, false));
  EXPECT_FALSE(tcpReaches("1.1.1.1", 853, false));
  EXPECT_FALSE(tcpReaches("8.8.8.8", 443, false));

  ASSERT_TRUE(fw_.Remove());
  EXPECT_FALSE(fw_.Active(opts(true, true)));
  EXPECT_TRUE(tcpReaches("8.8.8.8", 443, false));
  EXPECT_TRUE(fw_.Remove());  // none left: still success
}

TEST_F(NftNamespace, AnyChangeIsNotActiveAndAnIntactTableIsLeftAlone) {
  ASSERT_TRUE(fw_.Apply(opts()));
  // The listing contains rule handles, which the kernel assigns on loading. An equal listing
  // afterwards therefore shows that the table was neither changed nor loaded again.
  const std::string before = listing();
  ASSERT_TRUE(nftActive(before, opts()));
  // Checking changes nothing: the same rules with the same handles.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fw_.Active(opts()));
  EXPECT_EQ(listing(), before);

  // Returns the handle of the rule at a zero-based position, or -1 if there are fewer rules. The
  // short-circuit matters: seen advances only on entries that are rules, so tables, chains and
  // sets in the listing are not counted.
  auto rule_handle = [&](std::size_t index) {
    auto j = ParseJSON(listing());
    std::size_t seen = 0;
    for (const auto& o : (*j)["nftables"]) {
      if (o.contains("rule") && seen++ == index) return o["rule"]["handle"].get<int>();
    }
    return -1;
  };
  const std::string t = "inet lumivale_vigrel";
  // The handles are read once, while this list is built, but the loop applies the rules again
  // before each command. The two deletions by handle thus rely on a fresh table numbering its
  // rules the same way.
  const std::string tampering[] = {
      "nft delete table " + t,
      "nft delete rule " + t + " output handle " + std::to_string(rule_handle(0)),  // the mark's exemption
      "nft delete rule " + t + " output handle " + std::to_string(rule_handle(4)),
      "nft delete element " + t + " doh4 '{ 8.8.8.8 }'",
      "nft delete element " + t + " doh6 '{ 2a07:a8c0::/32 }'",
      "nft add element " + t + " doh4 '{ 10.9.9.9 }'",
      "nft add rule " + t + " output accept",
      "nft insert rule " + t + " output tcp dport 853 accept",
      "nft add chain " + t + " other",
      "nft add set " + t + " extra '{ type ipv4_addr; }'",
      "nft chain " + t + " output '{ policy drop; }'",
  };
  // Each command starts from a table just applied and confirmed active, so a false result
  // afterwards comes from that command alone. If nft rejects the command, the table stays intact
  // and the check fails with nft's output in the message.
  for (const auto& cmd : tampering) {
    ASSERT_TRUE(fw_.Apply(opts()));
    ASSERT_TRUE(fw_.Active(opts()));
    std::string out = sh(cmd);
    EXPECT_FALSE(fw_.Active(opts())) << cmd << ": " << out;
  }
  // Applying again puts back exactly the same table.
  ASSERT_TRUE(fw_.Apply(opts()));
  EXPECT_TRUE(fw_.Active(opts()));
}

}  // namespace
}  // namespace vigrel::platform::linux_os
