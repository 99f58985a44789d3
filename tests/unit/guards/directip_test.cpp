// Direct-IP detection: the resolved-address set and the check over listed
// connections, on a fake clock.
#include "guards/directip.h"

#include <gtest/gtest.h>

#include "core/strings.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

using testing::FakeHost;

// The result is dereferenced unchecked, so pass literals that parse.
dns::IPAddr ip(std::string_view s) { return *dns::IPAddr::Parse(s); }

platform::Conn conn(std::string_view addr, int port, std::int64_t pid, std::string process) {
  return {*platform::ParseAddr(addr), port, pid, std::move(process)};
}

// The set is asked with two address types, dns::IPAddr and the platform's own. Both have to find
// the same entry, whichever way an IPv4 address was written.
TEST(IpSet, MappedAddressesAreStoredPlainAndMembershipIgnoresExpiry) {
  FakeClock clk;
  ipSet set(clk);
  const dns::IPAddr a[] = {ip("::ffff:8.8.8.8"), ip("2001:db8::1")};
  set.add("dns.google", a);
  EXPECT_TRUE(set.has(ip("8.8.8.8")));
  EXPECT_TRUE(set.has(*platform::ParseAddr("::ffff:8.8.8.8")));
  EXPECT_TRUE(set.has(*platform::ParseAddr("2001:db8::1")));
  EXPECT_FALSE(set.has(ip("8.8.4.4")));
  // The entry is past its lifetime by now, but has() doesn't look at age and the set is far too
  // small to be purged.
  clk.Advance(std::chrono::hours(48));
  EXPECT_TRUE(set.has(ip("8.8.8.8")));
}

TEST(IpSet, ExpiredEntriesGoOnlyAboveTheLimitAndLiveOnesNever) {
  FakeClock clk;
  ipSet set(clk);
  // Spreads the low 24 bits of the counter over 10.x.y.z, so each index gives a different address:
  // nth(258) is 10.0.1.2.
  auto nth = [](std::uint32_t i) {
    const std::uint8_t b[4] = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)};
    return dns::IPAddr::V4(b);
  };
  // Fills the set exactly to the limit, one short of what triggers a purge.
  for (std::uint32_t i = 0; i < kResolvedPurgeAbove; ++i) {
    const dns::IPAddr one[] = {nth(i)};
    set.add("", one);
  }
  // Re-seen later: it moves to the back and lives on.
  clk.Advance(std::chrono::hours(12));
  const dns::IPAddr again[] = {nth(0)};
  set.add("", again);
  clk.Advance(std::chrono::hours(13));
  EXPECT_EQ(set.size(), kResolvedPurgeAbove);  // expired, but not above the limit
  const dns::IPAddr last[] = {nth(kResolvedPurgeAbove)};
  // This addition takes the set above the limit. The untouched entries are 25 hours old and go;
  // nth(0) was renewed 13 hours ago and stays, which with the new one leaves two.
  set.add("", last);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.has(nth(0)));
  EXPECT_TRUE(set.has(nth(kResolvedPurgeAbove)));
  EXPECT_FALSE(set.has(nth(1)));
}

class DirectIPTest : public ::testing::Test {
 protected:
  // The host must be declared first: conns refers into its platform and resolved takes its clock,
  // and members are initialised in order of declaration.
  FakeHost host;
  testing::ListedConnections& conns = host.fp.connections;
  State st;
  ipSet resolved{host.clk};
  void check() { checkDirectIP(host, st, resolved); }
};

TEST_F(DirectIPTest, QuietForTenMinutesThenOncePerProcessAndNetwork) {
  conns.listed = std::vector<platform::Conn>{conn("8.8.8.8", 443, 100, "browser")};
  // Uptime is one second short of ten minutes. Zero calls show that the connections aren't even
  // listed during the quiet time.
  host.clk.Advance(std::chrono::seconds(599));
  check();
  EXPECT_EQ(conns.calls, 0);
  host.clk.Advance(std::chrono::seconds(1));
  check();
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0], (testing::Finding{"bypass", "ip:8.8.8.8",
                                               "browser connected to 8.8.8.8 (port 443) without a DNS lookup Vigrel "
                                               "could check. Apps that do this may be using their own DNS or a VPN."}));
  // Same process, same /24: the key is taken for six hours.
  conns.listed = std::vector<platform::Conn>{conn("8.8.8.9", 80, 100, "browser")};
  // Five hours after the first report the key is still held. One more hour makes exactly six, and
  // the gate opens at the full period, not after it.
  host.clk.Advance(std::chrono::hours(5));
  check();
  EXPECT_EQ(host.events.size(), 1u);
  host.clk.Advance(std::chrono::hours(1));
  check();
  EXPECT_EQ(host.events.size(), 2u);
}

TEST_F(DirectIPTest, WhatIsNeverReported) {
  host.clk.Advance(std::chrono::hours(1));
  const dns::IPAddr seen[] = {ip("9.9.9.9")};
  resolved.add("dns.quad9.net", seen);
  host.clk.Advance(std::chrono::hours(48));  // long expired: still known
  conns.listed = std::vector<platform::Conn>{
      conn("9.9.9.9", 443, 100, "app"),       conn("10.1.2.3", 443, 100, "app"), conn("127.0.0.1", 53, 100, "app"),
      conn("169.254.1.1", 80, 100, "app"),    conn("fe80::1", 80, 100, "app"),   conn("17.1.2.3", 443, 100, "app"),
      conn("2606:4700::1111", 443, 100, "app"), conn("192.0.2.7", 443, 100, "app"),
      conn("8.8.8.8", 443, conns.own_pid, "lumivale-vigrel")};
  check();
  EXPECT_TRUE(host.events.empty());
  // A failing listing is silent.
  conns.listed = Failf("powershell.exe: exit status 1");
  check();
  EXPECT_TRUE(host.events.empty());
}

TEST_F(DirectIPTest, FiveEventsPerCheckTheRestNextTimeAndAnAppWithoutAName) {
  host.clk.Advance(std::chrono::hours(1));
  std::vector<platform::Conn> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(conn(fmt::format("8.8.{}.1", i), 443, 100 + i, i == 7 ? "" : "app"));
  conns.listed = seven;
  check();
  ASSERT_EQ(host.events.size(), 5u);
  // The clock hasn't moved, so the first five keys are still held and the two left over are
  // reported. This works because a connection beyond the cap doesn't use up its key.
  check();
  ASSERT_EQ(host.events.size(), 7u);
  EXPECT_EQ(host.events[6].host, "ip:8.8.7.1");
  EXPECT_TRUE(HasPrefix(host.events[6].reason, "An app connected to 8.8.7.1 (port 443)"));
  // The key carries the name: a named app on the same network is another key.
  EXPECT_FALSE(host.once("ip:An app:8.8.7.0/24", kDirectIPRepeat));
}

TEST(PublicAddresses, Table) {
  struct Case {
    const char* addr;
    bool pub;
  };
  for (auto [addr, pub] : std::initializer_list<Case>{
           {"8.8.8.8", true},         {"::ffff:8.8.8.8", true}, {"2a00:1450::1", true},  {"10.0.0.1", false},
           {"172.31.0.1", false},     {"172.32.0.1", true},     {"192.168.1.1", false},  {"fd00::1", false},
           {"127.0.0.1", false},      {"::1", false},           {"169.254.0.1", false},  {"fe80::1", false},
           {"224.0.0.1", false},      {"ff02::1", false},       {"0.0.0.0", false},      {"::", false},
           {"255.255.255.255", false}, {"100.64.0.1", false},   {"198.19.255.255", false}, {"198.20.0.1", true},
           {"240.0.0.1", false},      {"64:ff9b:1::1", false},  {"100::1", false},       {"2001:db8::1", false}}) {
    EXPECT_EQ(platform::IsPublic(*platform::ParseAddr(addr)), pub) << addr;
  }
  // The prefix groups neighbours under one report key: /24 for IPv4, also when mapped, and /48 for
  // IPv6, which keeps the first three groups.
  EXPECT_EQ(platform::prefixKey(*platform::ParseAddr("203.0.113.77")), "203.0.113.0/24");
  EXPECT_EQ(platform::prefixKey(*platform::ParseAddr("2001:db8:1:2::5")), "2001:db8:1::/48");
  EXPECT_EQ(platform::prefixKey(*platform::ParseAddr("::ffff:8.8.4.4")), "8.8.4.0/24");
}

}  // namespace
}  // namespace vigrel::guards
