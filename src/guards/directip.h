#pragma once
// Direct-IP detection: every address the agent's own DNS answers carried is
// remembered for a day; an outbound connection to a public address none of
// them carried is an app that resolved it some other way.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "dns/ip.h"
#include "guards/host.h"
#include "guards/state.h"
#include "platform/netconn.h"

namespace vigrel::guards {

inline constexpr std::chrono::hours kResolvedFor{24};
// Expired addresses are dropped only once the set is larger than this.
inline constexpr std::size_t kResolvedPurgeAbove = 200'000;
// Nothing is reported while the set first fills from ordinary lookups.
inline constexpr std::chrono::seconds kDirectIPQuiet{600};
inline constexpr std::chrono::hours kDirectIPRepeat{6};
inline constexpr int kDirectIPEventsPerCheck = 5;

// The resolved-address set. add runs on the resolver's threads, has on the
// main loop; one lock serialises them.
class ipSet {
 public:
  explicit ipSet(Clock& clock) : clock_(clock) {}
  // The addresses of one answer (the host is not kept).
  void add(std::string_view host, std::span<const dns::IPAddr> addrs);
  // Whether any answer carried the address, however long ago.
  bool has(const dns::IPAddr& a) const;
  bool has(const platform::IPAddr& a) const;
  std::size_t size() const;

 private:
  // Family byte and 16 address bytes, mapped IPv4 made plain.
  using Key = std::array<std::uint8_t, 17>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    MonoTime expires;
  };
  static Key keyOf(const dns::IPAddr& a);
  static Key keyOf(const platform::IPAddr& a);

  Clock& clock_;
  mutable std::mutex mu_;
  // Kept in order of last addition, which is expiry order: the purge takes
  // from the front and stops at the first live entry.
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> m_;
};

// The guard: connections to public addresses no answer carried, by process
// and network, at most once per six hours each and five per check.
void checkDirectIP(Host& h, State& s, const ipSet& resolved);

}  // namespace vigrel::guards
