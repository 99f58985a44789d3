#pragma once
// Threat intelligence: a downloaded bundle of 64-bit host hashes answers
// offline; for what the bundle and the cache do not settle, the account
// service is sent only 32-bit hash prefixes and returns every hash it knows
// under them, matched here. Answers are cached in memory and on disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account.h"
#include "core/clock.h"
#include "core/error.h"

namespace vigrel::intel {

using Category = std::string;

// First 8 bytes of SHA-256 over s, big-endian; its prefix is the upper half.
std::uint64_t HostHash(std::string_view s);
inline std::uint32_t HashPrefix(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
std::string HashText(std::uint64_t h);      // "%016x"
std::string PrefixText(std::uint32_t p);    // "%08x"

// The bundle's one-byte category codes; "" for a code outside the table.
std::string_view CategoryOfCode(std::uint8_t code);
// Keeps the more severe of two categories; an empty one never wins, and
// between equals (or two unranked ones) cur stays.
std::string_view MoreSevere(std::string_view cur, std::string_view next);

// The names whose hashes are looked up for host, most specific first: the
// normalised name and its parent domains down to the last two labels, at
// most 6. A name of more than 6 labels gives itself and then its 5 shortest
// parents, so a deep name under a listed domain is still found.
std::vector<std::string> Suffixes(std::string_view host);

// The "LVB1" file: magic, count, creation time (big-endian), then count
// entries of an 8-byte hash and a 1-byte code, sorted by hash. Held as the
// file's own bytes and searched in place by bisection. A small table of
// where each range of leading hash bits begins (at most 2^16 offsets, about
// n/8) narrows the bisection to a few neighbouring entries, so a lookup
// touches one or two cache lines of the array instead of twenty.
class Bundle {
 public:
  Bundle() = default;
  std::size_t Len() const { return n_; }
  std::uint32_t Created() const { return created_; }
  // The category of the first entry with this hash, or "".
  std::string_view Find(std::uint64_t hash) const;
  std::uint64_t HashAt(std::size_t i) const;
  std::uint8_t CodeAt(std::size_t i) const;
  // The file itself, and the bytes held for it (file and range table).
  std::string_view Bytes() const { return data_; }
  std::size_t MemoryBytes() const { return data_.capacity() + index_.capacity() * sizeof(std::uint32_t); }

 private:
  friend Result<Bundle> ParseBundle(std::string data);
  std::string data_;
  std::size_t n_ = 0;
  std::uint32_t created_ = 0;
  unsigned bits_ = 0;                // leading bits the table is keyed by
  std::vector<std::uint32_t> index_; // 2^bits_ + 1 entry offsets
};

inline constexpr std::string_view kBundleMagic = "LVB1";
inline constexpr std::size_t kBundleHeader = 12;
inline constexpr std::size_t kBundleEntry = 9;

// Takes the file's bytes (moved in; nothing is copied).
Result<Bundle> ParseBundle(std::string data);

// A lookup answer: for each prefix, its hashes (sorted, unique) with the
// most severe category given for each, and the time to live to use.
struct LookupAnswer {
  struct Known {
    std::uint64_t hash;
    Category category;
  };
  std::vector<std::pair<std::uint32_t, std::vector<Known>>> prefixes;  // sorted by prefix
  std::chrono::seconds ttl{0};
};
inline constexpr std::size_t kMaxLookupAnswer = std::size_t{4} << 20;
inline constexpr std::size_t kMaxBundle = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kDefaultTTL{15 * 60};

// Decodes a lookup answer's body (only its first 4 MiB are read).
Result<LookupAnswer> DecodeLookup(std::string_view body);

struct Options {
  std::string api;      // account service base address
  std::string token;    // empty: no online lookups
  std::string version;  // sent in the user agent
  std::filesystem::path dir;  // "intel" in the configuration directory
  // Shared connection for every request; none: one per request, pinned
  // by the account client's rule, with the limits below.
  std::shared_ptr<account::HTTPClient> http;
  std::chrono::milliseconds lookup_timeout{0};  // 0: 800 ms
  std::function<bool()> offline;                // true: never contact the service
  std::function<void(const std::string&)> on_pin_failure;
  bool no_pin = false;
  account::Transport transport;
  Clock* clock = &SystemClock();
};

inline constexpr std::chrono::milliseconds kLookupWait{800};
inline constexpr std::chrono::seconds kLookupLimit{5};
inline constexpr std::chrono::seconds kBundleLimit{60};
inline constexpr std::size_t kCacheHigh = 20000;
inline constexpr std::size_t kCacheLow = 15000;
// Online lookups running at once; a query beyond that decides without one.
inline constexpr int kMaxFetches = 16;
// Online lookups started per second (a token bucket of this size, refilled
// continuously); a flood of new names beyond it decides with what is known,
// as beyond the in-flight cap, and does not flood the account service.
inline constexpr int kMaxFetchesPerSecond = 50;

class Client {
 public:
  explicit Client(Options opts);
  // Cancels background lookups and waits for them to end.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads bundle.bin, its entity tag and the unexpired part of lookups.json.
  void Open();
  // Downloads a newer bundle when there is one (entity tag, 304).
  Status RefreshBundle(std::stop_token stop = {});
  // The category known for host, or "" (waits at most the lookup timeout
  // for an online answer, which otherwise arrives in the background).
  std::string Category(std::stop_token stop, std::string_view host);

  // The same without blocking: when the bundle and the cache settle the
  // host, pending is false and known is the answer. Otherwise an online
  // lookup is under way: known is what is known so far, and done will be
  // called once (on another thread) with the full answer. The caller
  // applies its own time limit.
  struct Started {
    std::string known;
    bool pending = false;
  };
  Started CategoryAsync(std::string_view host, std::function<void(std::string)> done);

  // Writes lookups.json when the cache changed.
  void Save();
  std::size_t BundleSize() const;
  std::size_t CacheSize() const;

  // The agent copies these from its configuration just before use.
  void SetAPI(std::string api);
  void SetToken(std::string token);

 private:
  struct State;
  struct Probe;
  // The bundle and the cache, without touching the heap; true when they
  // settle the host (no online lookup is wanted or allowed).
  bool probe(std::string_view host, Probe& pr) const;
  // Joins or starts the lookups for pr's missing prefixes; false when none
  // could be waited for.
  bool startLookup(Probe& pr, std::function<void(std::string)> done);

  std::shared_ptr<State> st_;
};

}  // namespace vigrel::intel
