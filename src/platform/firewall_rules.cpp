/*
 * Holds tables of public DNS resolver addresses and prepares them as text for firewall rules.
 * ResolverLists parses the tables once through ParseFirewallLists and keeps the result for the
 * life of the process. targets then turns such lists into separate IPv4 and IPv6 entries, without
 * duplicates or addresses a range already covers. psList and RuleCount stand apart: one quotes
 * strings for PowerShell, the other computes a number of rules from the options.
 */
#include "platform/firewall_rules.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "core/strings.h"

namespace vigrel::platform {
namespace {

constexpr std::string_view kRanges[] = {
    "45.90.28.0/24", "45.90.30.0/24", "76.76.2.0/24", "76.76.10.0/24",
    "2a07:a8c0::/32", "2a07:a8c1::/32", "2606:1a40::/48", "2606:1a40:1::/48",
};

constexpr std::string_view kAddrs[] = {
    "8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844", "2001:4860:4860::6464",
    "2001:4860:4860::64", "1.1.1.1", "1.0.0.1", "1.1.1.2", "1.0.0.2", "2606:4700:4700::1111",
    "2606:4700:4700::1001", "2606:4700:4700::1112", "2606:4700:4700::1002", "162.159.36.1", "162.159.46.1",
    "104.16.248.249", "104.16.249.249", "2606:4700::6810:f8f9", "2606:4700::6810:f9f9", "9.9.9.9",
    "149.112.112.112", "9.9.9.10", "149.112.112.10", "9.9.9.11", "149.112.112.11", "2620:fe::fe", "2620:fe::9",
    "2620:fe::10", "2620:fe::fe:10", "2620:fe::11", "2620:fe::fe:11", "208.67.222.222", "208.67.220.220",
    "208.67.222.123", "208.67.220.123", "146.112.41.2", "2620:119:35::35", "2620:119:53::53", "2620:0:ccc::2",
    "2620:0:ccd::2", "94.140.14.14", "94.140.15.15", "94.140.14.15", "94.140.15.16", "94.140.14.140",
    "94.140.14.141", "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff", "2a10:50c0::bad1:ff", "2a10:50c0::bad2:ff",
    "2a10:50c0::1:ff", "2a10:50c0::2:ff", "45.90.28.0", "45.90.30.0", "2a07:a8c0::", "2a07:a8c1::",
    "185.228.168.168", "185.228.169.168", "185.228.168.9", "185.228.169.9", "185.228.168.10", "185.228.169.11",
    "2a0d:2a00:1::", "2a0d:2a00:2::", "2a0d:2a00:1::1", "2a0d:2a00:2::1", "2a0d:2a00:1::2", "2a0d:2a00:2::2",
    "194.242.2.2", "194.242.2.3", "194.242.2.4", "194.242.2.5", "194.242.2.6", "194.242.2.9", "2a07:e340::2",
    "2a07:e340::3", "2a07:e340::4", "2a07:e340::5", "2a07:e340::6", "2a07:e340::9", "76.76.2.0", "76.76.10.0",
    "2606:1a40::", "2606:1a40:1::", "185.222.222.222", "45.11.45.11", "2a09::", "2a11::", "223.5.5.5",
    "223.6.6.6", "2400:3200::1", "2400:3200:baba::1", "1.12.12.12", "120.53.53.53", "75.75.75.75",
    "75.75.76.76", "2001:558:feed::1", "2001:558:feed::2", "77.88.8.8", "77.88.8.1", "77.88.8.88", "77.88.8.2",
    "77.88.8.7", "77.88.8.3", "101.101.101.101", "101.102.103.104", "193.110.81.0", "185.253.5.0",
    "116.202.176.26",
};
// Adding or removing an address means changing this count too, so an accidental edit fails to
// build.
static_assert(std::size(kAddrs) == 110);

constexpr std::string_view kNotLoopback[] = {
    "0.0.0.0-126.255.255.255",
    "128.0.0.0-255.255.255.255",
    "::",
    "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

// A plain address: no zone, which a firewall rule cannot carry.
std::optional<IPAddr> parsePlain(std::string_view s) {
  auto a = ParseAddr(s);
  if (!a || !a->zone.empty()) return std::nullopt;
  return a;
}

// Meaningful within one family only; the caller compares v6 first.
bool lessEq(const IPAddr& a, const IPAddr& b) { return a.b <= b.b; }

}  // namespace

bool Contains(const IPPrefix& p, const IPAddr& a) {
  if (p.addr.v6 != a.v6) return false;
  for (int i = 0; i < p.bits; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    // Bits count from the most significant end: i = 10 is bit 5 of byte 1.
    const int bit = 7 - i % 8;
    if (((p.addr.b[byte] >> bit) & 1) != ((a.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Stops at the first bad entry and returns an error naming it, so a caller gets complete lists or
// none.
Result<FirewallLists> ParseFirewallLists(std::span<const std::string_view> ranges,
                                         std::span<const std::string_view> addrs,
                                         std::span<const std::string_view> not_loopback) {
  FirewallLists out;
  for (auto r : ranges) {
    auto slash = r.find('/');
    std::int64_t bits = -1;
    auto a = slash == std::string_view::npos ? std::nullopt : parsePlain(r.substr(0, slash));
    // A missing slash leaves a empty, which ends the test before slash + 1 is used. The prefix
    // limit follows the family: /64 passes for IPv6 and fails for IPv4.
    if (!a || !ParseInt(r.substr(slash + 1), bits) || bits < 0 || bits > (a->v6 ? 128 : 32)) {
      return Failf("firewall: bad address range {}", Quote(r));
    }
    out.ranges.push_back({*a, static_cast<int>(bits)});
  }
  for (auto s : addrs) {
    auto a = parsePlain(s);
    if (!a) return Failf("firewall: bad address {}", Quote(s));
    out.addrs.push_back(*a);
  }
  for (auto s : not_loopback) {
    auto dash = s.find('-');
    bool ok = false;
    if (dash == std::string_view::npos) {
      ok = parsePlain(s).has_value();
    } else {
      auto lo = parsePlain(s.substr(0, dash));
      auto hi = parsePlain(s.substr(dash + 1));
      // Both ends must be of one family and in order; equal ends pass.
      ok = lo && hi && lo->v6 == hi->v6 && lessEq(*lo, *hi);
    }
    if (!ok) return Failf("firewall: bad address range {}", Quote(s));
    // Kept as the original text; the parsing above just validates it.
    out.not_loopback.emplace_back(s);
  }
  return out;
}

const FirewallLists& ResolverLists() {
  static const FirewallLists lists = [] {
    auto l = ParseFirewallLists(kRanges, kAddrs, kNotLoopback);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().message().c_str());
      // A bad entry in the built-in tables ends the program at first use, rather than running with
      // incomplete lists.
      std::exit(2);
    }
    return std::move(*l);
  }();
  return lists;
}

// leave_out applies to single addresses; ranges stay whole. Its entries are parsed and formatted
// again, so another spelling of the same IPv6 address still matches, and entries that don't parse
// are ignored.
Targets targets(const FirewallLists& lists, const std::vector<std::string>& leave_out) {
  Targets t;
  std::set<std::string> taken;
  std::set<std::string> skip;
  for (const auto& s : leave_out) {
    if (auto a = parsePlain(s)) skip.insert(FormatAddr(*a));
  }
  auto add = [&](bool v6, std::string text) {
    // The first occurrence wins, which keeps the order of the input lists.
    if (!taken.insert(text).second) return;
    (v6 ? t.v6 : t.v4).push_back(std::move(text));
  };
  for (const auto& r : lists.ranges) add(r.addr.v6, fmt::format("{}/{}", FormatAddr(r.addr), r.bits));
  for (const auto& a : lists.addrs) {
    bool inside = false;
    const int bits = a.v6 ? 128 : 32;
    for (const auto& r : lists.ranges) inside = inside || (r.bits < bits && Contains(r, a));
    if (inside) continue;
    std::string text = FormatAddr(a);
    if (skip.count(text)) continue;
    add(a.v6, std::move(text));
  }
  return t;
}

// Builds a PowerShell array literal, doubling quotes inside items: a and b'c give @('a','b''c'),
// and no items give @().
std::string psList(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '\'';
    for (char c : items[i]) {
      out += c;
      if (c == '\'') out += '\'';
    }
    out += '\'';
  }
  out += ')';
  return out;
}

}  // namespace vigrel::platform

namespace vigrel::platform {

int RuleCount(const RuleOptions& opts) {
  // Two rules per active option; captive cancels force_dns. With all three options on this gives
  // 6, or 4 while captive.
  return 2 * (int{opts.block_dot} + int{opts.block_doh} + int{opts.force_dns && !opts.captive});
}

}  // namespace vigrel::platform
