#include "dns/cache.h"

#include <algorithm>

#include "dns/wire.h"

namespace vigrel::dns {

namespace {
constexpr std::uint32_t kMaxTTL = 300;
constexpr std::uint32_t kMaxNegativeTTL = 60;
constexpr std::uint32_t kMinTTL = 10;
static_assert(kMinTTL < kMaxNegativeTTL && kMaxNegativeTTL < kMaxTTL);
}  // namespace

std::optional<std::chrono::seconds> cacheTTL(std::span<const std::uint8_t> answer) noexcept {
  auto h = ParseHeader(answer);
  if (!h) return std::nullopt;
  std::uint8_t rc = h->Rcode();
  if (rc != wire::RcodeNoError && rc != wire::RcodeNXDomain) return std::nullopt;
  std::uint32_t t = kMaxTTL;
  unsigned n = 0;
  if (auto p = ParseToAnswers(answer)) {
    Reader r(answer, p->answers);
    for (unsigned i = 0; i < p->header.ancount; ++i) {
      Record rec;
      if (!ReadRecord(r, &rec)) break;
      // A TTL with the top bit set is read as 0 (RFC 2181), not as years.
      t = std::min(t, rec.ttl > 0x7FFFFFFFu ? 0u : rec.ttl);
      ++n;
    }
  }
  if (rc == wire::RcodeNXDomain || n == 0) t = std::min(t, kMaxNegativeTTL);
  t = std::max(t, kMinTTL);
  return std::chrono::seconds(t);
}

bool Cache::get(std::string_view key, std::vector<std::uint8_t>& out) {
  auto now = clock_.Mono();
  std::lock_guard l(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  if (now > it->second.expires) {
    m_.erase(it);
    return false;
  }
  out.assign(it->second.resp.begin(), it->second.resp.end());
  return true;
}

void Cache::put(std::string_view key, std::span<const std::uint8_t> answer) {
  auto ttl = cacheTTL(answer);
  if (!ttl) return;
  auto now = clock_.Mono();
  Entry e{std::vector<std::uint8_t>(answer.begin(), answer.end()), now + *ttl};
  std::lock_guard l(mu_);
  if (m_.size() >= max_) {
    // Every expired entry goes first; only if that frees no place does a
    // live one go (a single pass in table order could evict a live entry
    // while expired ones remain). The earliest expiry bounds the first
    // pass: while it lies ahead, nothing has expired and the pass is skipped,
    // so a table full of live entries costs O(1) per put, not a full sweep.
    if (now > earliest_) {
      earliest_ = MonoTime::max();
      std::erase_if(m_, [&](const auto& kv) {
        if (now > kv.second.expires) return true;
        earliest_ = std::min(earliest_, kv.second.expires);
        return false;
      });
    }
    for (auto it = m_.begin(); it != m_.end() && m_.size() >= max_;) it = m_.erase(it);
  }
  earliest_ = std::min(earliest_, e.expires);
  auto it = m_.find(key);
  if (it != m_.end()) {
    it->second = std::move(e);
  } else {
    m_.emplace(std::string(key), std::move(e));
  }
}

void Cache::clear() {
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> old;
  {
    std::lock_guard l(mu_);
    old.swap(m_);
    earliest_ = MonoTime::max();
  }
}

std::size_t Cache::size() const {
  std::lock_guard l(mu_);
  return m_.size();
}

}  // namespace vigrel::dns
