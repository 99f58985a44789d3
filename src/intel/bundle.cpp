// Host hashes, the bundle file, suffixes, severities and lookup answers:
// everything of threat intelligence that is a pure function of its input.
#include <array>
#include <map>

// The one-shot and EVP digest calls allocate or fetch an implementation on
// every call; the query path hashes up to six names per lookup, so it uses
// the plain SHA-256 context (deprecated in OpenSSL 3 but still its fastest
// path, and free of allocation).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/json.h"
#include "core/strings.h"
#include "intel/intel.h"
#include "intel/suffixes.h"
#include "rules/hostname.h"

namespace vigrel::intel {
namespace {

// The position is the code byte stored in a bundle entry, so reordering would relabel every entry
// of bundles already on disk. Code 0 gives the empty category.
constexpr std::array<std::string_view, 18> kCodes = {
    "",          "phishing",     "malware",     "adult", "gambling", "drugs",
    "weapons",   "extremism",    "piracy",      "cryptomining", "stalkerware", "ads",
    "social",    "gaming",       "nudify",      "anonchat",     "newdomain",   "csam"};

// Most severe first: the position is the rank. It lists each non-empty name of kCodes, so a new
// code needs a place here too.
constexpr std::array<std::string_view, 17> kSeverity = {
    "csam",     "malware",  "phishing", "stalkerware", "nudify", "cryptomining",
    "extremism", "weapons", "drugs",    "adult",       "anonchat", "gambling",
    "piracy",   "newdomain", "social",  "gaming",      "ads"};

// A smaller rank is more severe. A name outside the table, which an online answer can carry, ranks
// 17 and so loses to any listed one.
int severityRank(std::string_view c) {
  for (std::size_t i = 0; i < kSeverity.size(); ++i) {
    if (kSeverity[i] == c) return static_cast<int>(i);
  }
  return static_cast<int>(kSeverity.size());
}

// Reads byte by byte because bundle entries are 9 bytes long, which leaves most hashes unaligned.
inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t load32(const unsigned char* p) {
  // Widened before the shift: a plain byte promotes to int, and 0x80 or more shifted by 24 would
  // reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

Error jsonType(std::string_view what) { return Errorf("json: cannot unmarshal {}", what); }

}  // namespace

std::uint64_t HostHash(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, s.data(), s.size());
  SHA256_Final(md, &ctx);
  return load64(md);
}

// The zero padding matters: parseHashText accepts exactly 16 digits, and at fixed width text order
// equals numeric order.
std::string HashText(std::uint64_t h) { return fmt::format("{:016x}", h); }
std::string PrefixText(std::uint32_t p) { return fmt::format("{:08x}", p); }

std::string_view CategoryOfCode(std::uint8_t code) {
  return code < kCodes.size() ? kCodes[code] : std::string_view();
}

std::string_view MoreSevere(std::string_view cur, std::string_view next) {
  if (next.empty()) return cur;
  if (cur.empty()) return next;
  // The result is a view of one of the arguments, so it lives only as long as that text. With
  // "ads" (16) and then "malware" (1), the second wins.
  return severityRank(next) < severityRank(cur) ? next : cur;
}

std::size_t SuffixViews(std::string_view name, std::array<std::string_view, kMaxSuffixes>& out) {
  // after_dot[k] is where the suffix of k labels begins (after the k-th
  // dot from the right); only the last kMaxSuffixes dots are needed.
  std::array<std::size_t, kMaxSuffixes + 1> after_dot{};
  std::size_t dots = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] != '.') continue;
    ++dots;
    // Further dots are still counted, but storing them would run past the array.
    if (dots <= kMaxSuffixes) after_dot[dots] = i + 1;
  }
  std::size_t labels = dots + 1;
  // A single label or an empty name has nothing to look up, and probe then settles the host as
  // unknown.
  if (labels < 2) return 0;
  std::size_t n = 0;
  out[n++] = name;
  std::size_t k = labels <= kMaxSuffixes ? labels - 1 : kMaxSuffixes;
  // For a.b.example.com, k runs from 3 to 2 and adds b.example.com and example.com, giving three
  // names. Stopping at 2 keeps a bare top-level label out.
  for (; k >= 2; --k) out[n++] = name.substr(after_dot[k]);
  return n;
}

std::vector<std::string> Suffixes(std::string_view host) {
  rules::HostName hn(host);
  std::array<std::string_view, kMaxSuffixes> views;
  std::size_t n = SuffixViews(hn.view(), views);
  // The views point into hn's text, so they are copied into strings before hn goes away.
  return std::vector<std::string>(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---------------------------------------------------------------------------

std::uint64_t Bundle::HashAt(std::size_t i) const {
  return load64(reinterpret_cast<const unsigned char*>(data_.data()) + kBundleHeader + i * kBundleEntry);
}

std::uint8_t Bundle::CodeAt(std::size_t i) const {
  return static_cast<std::uint8_t>(data_[kBundleHeader + i * kBundleEntry + 8]);
}

std::string_view Bundle::Find(std::uint64_t hash) const {
  // A default-constructed bundle has no range table, so index_ must not be read.
  if (n_ == 0) return {};
  // With no leading bits the shift would be by 64, which is undefined.
  std::size_t range = bits_ ? static_cast<std::size_t>(hash >> (64 - bits_)) : 0;
  std::size_t lo = index_[range], hi = index_[range + 1];
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (HashAt(mid) < hash) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The bisection stops at the first hash not below the wanted one. That may be the start of the
  // next range, or n_ after the last entry, hence both tests.
  if (lo < n_ && HashAt(lo) == hash) return CategoryOfCode(CodeAt(lo));
  return {};
}

Result<Bundle> ParseBundle(std::string data) {
  if (data.size() < kBundleHeader || std::string_view(data).substr(0, 4) != kBundleMagic) {
    return Failf("not a Lumivale threat bundle");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::uint64_t n = load32(p + 4);
  // Computed in 64 bits, so even the largest 32-bit count cannot wrap. Two entries want 12 + 2 * 9
  // = 30 bytes.
  std::uint64_t want = kBundleHeader + kBundleEntry * n;
  if (data.size() != want) return Failf("bundle is {} bytes, want {}", data.size(), want);
  Bundle b;
  b.created_ = load32(p + 8);
  // About eight entries per range, at most 2^16 ranges.
  unsigned bits = 0;
  while (bits < 16 && (std::uint64_t{8} << (bits + 1)) <= n) ++bits;
  // For 100 entries the loop stops at 3 bits, as 64 <= 100 < 128: 8 ranges of about 12. Below 16
  // entries there is a single range.
  b.bits_ = bits;
  b.index_.assign((std::size_t{1} << bits) + 1, 0);
  std::size_t next_range = 0;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t h = load64(p + kBundleHeader + i * kBundleEntry);
    // Equal neighbours pass; Find then returns the first of them.
    if (h < prev) return Failf("bundle is not sorted");
    prev = h;
    // Ranges skipped since the previous entry get this entry's offset as their start and so come
    // out empty. Sorted input keeps the ranges from going backwards.
    std::size_t range = bits ? static_cast<std::size_t>(h >> (64 - bits)) : 0;
    while (next_range <= range) b.index_[next_range++] = static_cast<std::uint32_t>(i);
  }
  while (next_range < b.index_.size()) b.index_[next_range++] = static_cast<std::uint32_t>(n);
  // Shrinking or moving the string may relocate its bytes, so p must not be used from here on.
  if (data.capacity() > data.size() + data.size() / 16) data.shrink_to_fit();
  b.data_ = std::move(data);
  b.n_ = static_cast<std::size_t>(n);
  return b;
}

// ---------------------------------------------------------------------------

Result<LookupAnswer> DecodeLookup(std::string_view body) {
  auto doc = ParseJSONPrefix(body.substr(0, kMaxLookupAnswer));
  if (!doc) return Fail(doc.error());
  LookupAnswer ans;
  std::int64_t ttl = 0;
  // Ordered maps, because the client bisects both the prefixes and the hashes of each prefix.
  std::map<std::uint32_t, std::map<std::uint64_t, Category>> found;
  // A null document counts as an empty answer, not a failure, so the client caches the prefixes it
  // asked for as having no known hashes.
  if (!doc->is_null()) {
    if (!doc->is_object()) return Fail(jsonType("lookup answer: not an object"));
    if (auto st = ReadInt(*doc, "ttl", ttl); !st) return Fail(st.error());
    if (const Json* m = Field(*doc, "m")) {
      if (!m->is_array()) return Fail(jsonType("field m: not a list"));
      for (const Json& el : *m) {
        if (el.is_null()) continue;
        if (!el.is_object()) return Fail(jsonType("field m: element is not an object"));
        std::string h, c;
        if (auto st = ReadString(el, "h", h); !st) return Fail(st.error());
        if (auto st = ReadString(el, "c", c); !st) return Fail(st.error());
        std::string raw;
        // A malformed hash drops just this element, while a wrong JSON type fails the whole
        // answer. Sixteen digits decode to the 8 bytes load64 reads.
        if (h.size() != 16 || !HexDecode(h, raw)) continue;
        std::uint64_t hash = load64(reinterpret_cast<const unsigned char*>(raw.data()));
        auto& table = found[HashPrefix(hash)];
        auto [it, fresh] = table.try_emplace(hash, c);
        // The view may point into it->second itself, so a new string is built before assigning.
        if (!fresh) it->second = std::string(MoreSevere(it->second, c));
      }
    }
  }
  // Out-of-range values are replaced, not clamped: 30 and 90000 both give 15 minutes, as does the
  // initial 0.
  ans.ttl = (ttl >= 60 && ttl <= 86400) ? std::chrono::seconds(ttl) : kDefaultTTL;
  ans.prefixes.reserve(found.size());
  for (auto& [prefix, table] : found) {
    std::vector<LookupAnswer::Known> list;
    list.reserve(table.size());
    for (auto& [hash, cat] : table) list.push_back({hash, std::move(cat)});
    ans.prefixes.emplace_back(prefix, std::move(list));
  }
  return ans;
}

}  // namespace vigrel::intel
