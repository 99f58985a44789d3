#pragma once
// The answer cache: upstream answers in wire form, kept for as long as the
// answer itself allows, bounded in size. It owns its copies: put copies in,
// get copies out, so callers may rewrite what they receive.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"

namespace vigrel::dns {

// How long an answer may be kept: its smallest answer TTL, at most 300 s;
// negative and empty answers at most 60 s; never less than 10 s. nullopt
// for anything but NOERROR and NXDOMAIN, and for what is not DNS.
std::optional<std::chrono::seconds> cacheTTL(std::span<const std::uint8_t> answer) noexcept;

class Cache {
 public:
  static constexpr std::size_t DefaultMax = 5000;

  explicit Cache(const Clock& clock, std::size_t max = DefaultMax) : clock_(clock), max_(max) {}

  // Copies the unexpired answer under key into out (reusing its capacity);
  // an expired entry is deleted. False when there is none.
  bool get(std::string_view key, std::vector<std::uint8_t>& out);
  void put(std::string_view key, std::span<const std::uint8_t> answer);
  void clear();
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<std::uint8_t> resp;
    MonoTime expires;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const Clock& clock_;
  const std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> m_;
  // No entry expires before this (a lower bound: entries that left the
  // table may have set it).
  MonoTime earliest_ = MonoTime::max();
};

}  // namespace vigrel::dns
