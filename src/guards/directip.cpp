/*
 * Remembers the addresses that DNS answers carried and reports outbound connections to public
 * addresses that are not among them. ipSet keeps a hash map for lookup and a list in order of last
 * addition for expiry, both under one lock. checkDirectIP goes through the current connections,
 * filters them against the set and limits how many events come out.
 */
#include "guards/directip.h"

#include <cstring>

#include <fmt/format.h>

#include "core/findings.h"

namespace vigrel::guards {

std::size_t ipSet::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a: the keys are addresses from outside, but the table's size is
  // bounded by what answers carry, not by what an attacker sends.
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

// Both overloads must build the same bytes for the same address, or has would miss what add
// stored. The leading family byte keeps an IPv4 address apart from an IPv6 one that starts with
// the same four bytes.
ipSet::Key ipSet::keyOf(const dns::IPAddr& in) {
  const dns::IPAddr a = in.Unmap();
  Key k{};
  k[0] = a.Is4() ? 4 : 6;
  auto b = a.Bytes();
  std::memcpy(k.data() + 1, b.data(), b.size());
  return k;
}

ipSet::Key ipSet::keyOf(const platform::IPAddr& in) {
  const platform::IPAddr a = platform::Unmap(in);
  Key k{};
  k[0] = a.v6 ? 6 : 4;
  std::memcpy(k.data() + 1, a.b.data(), a.v6 ? 16 : 4);
  return k;
}

void ipSet::add(std::string_view, std::span<const dns::IPAddr> addrs) {
  if (addrs.empty()) return;
  const MonoTime now = clock_.Mono();
  const MonoTime expires = now + kResolvedFor;
  std::lock_guard l(mu_);
  for (const auto& a : addrs) {
    const Key k = keyOf(a);
    auto it = m_.find(k);
    if (it != m_.end()) {
      it->second->expires = expires;
      // Splicing moves the node without invalidating the iterator held in the map, so a refreshed
      // address goes to the back with no map update.
      order_.splice(order_.end(), order_, it->second);
    } else {
      order_.push_back({k, expires});
      m_.emplace(k, std::prev(order_.end()));
    }
  }
  if (m_.size() <= kResolvedPurgeAbove) return;
  while (!order_.empty() && order_.front().expires < now) {
    m_.erase(order_.front().key);
    order_.pop_front();
  }
}

// The expiry is not looked at: an entry past its day still counts until a purge in add removes it.
bool ipSet::has(const dns::IPAddr& a) const {
  std::lock_guard l(mu_);
  return m_.count(keyOf(a)) > 0;
}

bool ipSet::has(const platform::IPAddr& a) const {
  std::lock_guard l(mu_);
  return m_.count(keyOf(a)) > 0;
}

std::size_t ipSet::size() const {
  std::lock_guard l(mu_);
  return m_.size();
}

void checkDirectIP(Host& h, State&, const ipSet& resolved) {
  if (h.uptime() < kDirectIPQuiet) return;
  auto& conns = h.platform().connections;
  auto listed = conns.Outbound();
  // If the connections cannot be listed the check ends without an event.
  if (!listed) return;
  const std::int64_t self = conns.OwnPID();
  int raised = 0;
  for (const auto& c : *listed) {
    if (c.PID == self || !platform::IsPublic(c.Remote) || resolved.has(c.Remote) ||
        platform::InRanges(platform::trustedRanges(), c.Remote)) {
      continue;
    }
    const std::string name = c.Process.empty() ? "An app" : c.Process;
    // Claiming a key for a connection that is not reported would hide it
    // for six hours.
    if (raised >= kDirectIPEventsPerCheck) break;
    // The key holds the process name and the address prefix, so further addresses in the same
    // prefix stay silent for that app. Unnamed processes share the key of "An app".
    if (!h.once("ip:" + name + ":" + platform::prefixKey(c.Remote), kDirectIPRepeat)) continue;
    const std::string addr = platform::FormatAddr(platform::Unmap(c.Remote));
    h.Event(category::kBypass, "ip:" + addr,
            fmt::format("{} connected to {} (port {}) without a DNS lookup Vigrel could check. Apps that do this may "
                        "be using their own DNS or a VPN.",
                        name, addr, c.Port));
    ++raised;
  }
}

}  // namespace vigrel::guards
