#pragma once
// A read-mostly set of texts numbered in insertion order, laid out for the
// query path: open addressing over one array, keys in one arena, the full
// hash kept per slot so a miss rarely compares bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vigrel::rules {

class FlatIndex {
 public:
  FlatIndex() { slots_.resize(16); }

  // The number of key, adding it when new (numbers start at 0).
  int Insert(std::string_view key) {
    if (int id = Find(key); id >= 0) return id;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = Hash(key);
    const int id = static_cast<int>(count_++);
    place(Slot{h, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), id});
    arena_.append(key);
    return id;
  }

  // The number of key, or -1.
  int Find(std::string_view key) const noexcept {
    const std::uint64_t h = Hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.id < 0) return -1;
      if (s.hash == h && s.len == key.size() && std::memcmp(arena_.data() + s.off, key.data(), key.size()) == 0) {
        return s.id;
      }
    }
  }

  std::size_t size() const { return count_; }

  // Whole-word loads only: no byte-wise copy into a temporary, which would
  // stall the load that follows it.
  static std::uint64_t Hash(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
    if (n >= 8) {
      while (n > 8) {
        h = mix(h ^ load64(p));
        p += 8;
        n -= 8;
      }
      h = mix(h ^ load64(p + n - 8));  // the last eight bytes, overlapping
      return h ^ (h >> 32);
    }
    std::uint64_t k = 0;
    if (n >= 4) {
      k = (std::uint64_t{load32(p)} << 32) | load32(p + n - 4);
    } else if (n > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      k = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[n >> 1]} << 8) | u[n - 1];
    }
    h = mix(h ^ k);
    return h ^ (h >> 32);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t off = 0;
    std::uint32_t len = 0;
    int id = -1;
  };

  static std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static std::uint32_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  static std::uint64_t mix(std::uint64_t x) noexcept {
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 29);
  }

  void place(const Slot& s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(s.hash) & mask;
    while (slots_[i].id >= 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.id >= 0) place(s);
    }
  }

  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t count_ = 0;
};

}  // namespace vigrel::rules
