// Brand imitation: a brand's key as a label of someone else's domain, or a
// label written to look like it.
#include <bit>
#include <cstring>

#include "core/strings.h"
#include "rules/hostname.h"
#include "rules/list.h"

namespace vigrel::rules {
namespace {

// Scans left to right and never rescans what it has written: with key "vv" and value "w", "vvv"
// becomes "wv". The key must not be empty, since an empty key would match at every position
// without moving i forward.
std::string replaceAll(std::string_view s, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, key.size(), key) == 0) {
      out.append(value);
      i += key.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Writes r as UTF-8 and returns the number of bytes used; out needs room for four. U+0430, for
// example, becomes the two bytes D0 B0.
std::size_t encodeRune(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Bounds the input, each intermediate pair result and the final skeleton alike.
constexpr std::size_t kSkeletonCap = 256;

// Skeleton of an ASCII label into out (capacity kSkeletonCap) without
// touching the heap; false when the input is not ASCII or the result does
// not fit, in which case the caller takes the general path.
bool skeletonInto(const Tables::Lookalike& L, std::string_view in, char* out, std::size_t& n) {
  char a[kSkeletonCap], b[kSkeletonCap];
  if (in.size() > kSkeletonCap) return false;
  std::size_t an = in.size();
  for (std::size_t i = 0; i < an; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lower-casing below handles ASCII letters only, so any other byte sends the label to
    // Skeleton().
    if (c >= 0x80) return false;
    a[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  char* cur = a;
  char* next = b;
  // Each pair works on the result of the pair before it, so the order of L.pairs is part of the
  // outcome and must be the one Skeleton() uses.
  for (const auto& [key, value] : L.pairs) {
    std::string_view s(cur, an);
    // Without an occurrence the buffer stays as it is, which saves a copy for this pair.
    if (s.find(key) == std::string_view::npos) continue;
    std::size_t bn = 0, i = 0;
    while (i < an) {
      if (s.compare(i, key.size(), key) == 0) {
        if (bn + value.size() > kSkeletonCap) return false;
        std::memcpy(next + bn, value.data(), value.size());
        bn += value.size();
        i += key.size();
      } else {
        if (bn + 1 > kSkeletonCap) return false;
        next[bn++] = s[i++];
      }
    }
    // The buffers trade roles, so the next pair reads this result and overwrites the older one.
    std::swap(cur, next);
    an = bn;
  }
  std::string_view s(cur, an);
  n = 0;
  for (std::size_t i = 0, len = 0; i < an; i += len) {
    // The input was pure ASCII, so a byte of 0x80 or more can only have come from a pair's
    // replacement value.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      if (L.ascii_has[c]) {
        std::string_view v = L.ascii_chars[c];
        if (n + v.size() > kSkeletonCap) return false;
        std::memcpy(out + n, v.data(), v.size());
        n += v.size();
      } else {
        if (n + 1 > kSkeletonCap) return false;
        out[n++] = static_cast<char>(c);
      }
      continue;
    }
    char32_t r = DecodeRune(s, i, len);
    if (auto it = L.other_chars.find(r); it != L.other_chars.end()) {
      if (n + it->second.size() > kSkeletonCap) return false;
      std::memcpy(out + n, it->second.data(), it->second.size());
      n += it->second.size();
    } else {
      // Asks for the longest encoding before writing, so a shorter rune near the cap may be
      // refused too; the caller then gets its answer from Skeleton().
      if (n + 4 > kSkeletonCap) return false;
      n += encodeRune(r, out + n);
    }
  }
  return true;
}

// Skeleton of a label, on the stack when possible.
class LabelSkeleton {
 public:
  // view_ ends up pointing at the caller's label, at buf_ or at heap_. The label must therefore
  // outlive this object, and the object must stay where it was built, because a copy's view would
  // still point into the original.
  LabelSkeleton(const Tables& t, std::string_view label) {
    // Most labels contain nothing the tables would change: they are their
    // own skeleton.
    const auto& L = t.look;
    bool touched = false;
    for (std::size_t i = 0; i < label.size() && !touched; ++i) {
      const auto c = static_cast<unsigned char>(label[i]);
      if (L.touches[c]) {
        touched = true;
      } else if (L.pair_first[c] && i + 1 < label.size()) {
        const auto d = static_cast<unsigned char>(label[i + 1]);
        // The second byte's bit sits in word d / 64 at position d % 64: for 'n' (110) that is word
        // 1, bit 46.
        touched = (L.pair_second[c][d / 64] >> (d % 64)) & 1;
      }
    }
    if (!touched) {
      view_ = label;
      return;
    }
    std::size_t n = 0;
    if (skeletonInto(t.look, label, buf_, n)) {
      view_ = std::string_view(buf_, n);
    } else {
      heap_ = Skeleton(t, label);
      view_ = heap_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char buf_[kSkeletonCap];
  std::string heap_;
  std::string_view view_;
};

void setBit(BrandMask& m, std::size_t j) { m[j / 64] |= std::uint64_t{1} << (j % 64); }
bool hasBit(const BrandMask& m, std::size_t j) { return (m[j / 64] >> (j % 64)) & 1; }

// Reads exactly four bytes, which the caller must guarantee. memcpy is used because p may be
// unaligned. The value depends on the machine's byte order, which does no harm as table and query
// both go through here.
std::uint32_t gram(const char* p) {
  std::uint32_t g;
  std::memcpy(&g, p, 4);
  return g;
}

// Keeps the top kGramBits bits of the 32-bit product, so the result is 0 to 4095 and always
// indexes gram_bucket, which has that many slots.
std::uint32_t gramBucket(std::uint32_t g) { return (g * 0x9E3779B1u) >> (32 - Tables::Lookalike::kGramBits); }

// Keys this long or longer count a label one edit away.
constexpr std::size_t kMinEditKey = 7;

// Which bytes occur, folded into 64 bits.
std::uint64_t byteMask(std::string_view s) {
  // Bytes with equal low six bits share a bit, such as 'a' (97) and '!' (33). Sharing can hide a
  // difference but not invent one, so the mask may only rule keys out, not confirm them.
  std::uint64_t m = 0;
  for (char c : s) m |= std::uint64_t{1} << (static_cast<unsigned char>(c) & 63);
  return m;
}

bool atMostTwoBits(std::uint64_t x) {
  // Each step clears the lowest set bit, and zero stays zero: 1011 becomes 1010, then 1000, so
  // three bits fail.
  x &= x - 1;
  x &= x - 1;
  return x == 0;
}

// Adding an "s" is one edit, so both searches use this to keep a key's plain plural from counting
// as an edit match.
bool isKeyPlural(std::string_view label, std::string_view key) {
  return label.size() == key.size() + 1 && label.back() == 's' && label.compare(0, key.size(), key) == 0;
}

}  // namespace

std::string Skeleton(std::string_view s) { return Skeleton(T(), s); }

// The general form, with no length limit: lower-case, then the pairs in order, then one pass
// replacing single characters. skeletonInto must give the same result whenever it returns true, so
// a change to either belongs in both.
std::string Skeleton(const Tables& t, std::string_view s) {
  std::string x = ToLower(s);
  for (const auto& [key, value] : t.look.pairs) x = replaceAll(x, key, value);
  std::string out;
  out.reserve(x.size());
  for (std::size_t i = 0, len = 0; i < x.size(); i += len) {
    char32_t r = DecodeRune(x, i, len);
    if (r < 0x80 && len == 1 && t.look.ascii_has[r]) {
      out.append(t.look.ascii_chars[r]);
    } else if (auto it = t.look.other_chars.find(r); r >= 0x80 && it != t.look.other_chars.end()) {
      out.append(it->second);
    } else {
      AppendRune(out, r);
    }
  }
  return out;
}

// True for one byte replaced, inserted or removed, or two neighbours swapped; equal strings give
// false. Everything is measured from i, the first position where the two differ.
bool OneEdit(std::string_view a, std::string_view b) {
  if (a == b) return false;
  std::size_t la = a.size(), lb = b.size();
  if (la > lb + 1 || lb > la + 1) return false;
  std::size_t i = 0;
  while (i < la && i < lb && a[i] == b[i]) ++i;
  // Skipping one byte of the longer string must make the tails equal. For "lumbeer" and "lumber",
  // i is 5 and both tails are "r". Since i is at most the shorter length, i + 1 stays within the
  // longer string.
  if (la != lb) {
    std::string_view longer = la > lb ? a : b;
    std::string_view shorter = la > lb ? b : a;
    return longer.substr(i + 1) == shorter.substr(i);
  }
  if (a.substr(i + 1) == b.substr(i + 1)) return true;
  // The swap case: "example" and "exmaple" differ first at 2, the bytes at 2 and 3 are crossed,
  // and both end in "ple". Checking i + 1 < la first keeps substr(i + 2) in range.
  return i + 1 < la && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);
}

bool ownsBrand(std::size_t brand, std::string_view host) { return ownsBrand(T(), brand, host); }

// True when the host is one of the brand's listed domains, lies under one, or fits the key's
// common endings. brand must be a valid index into list.brands.
bool ownsBrand(const Tables& t, std::size_t brand, std::string_view host) {
  const Brand& b = t.list.brands[brand];
  for (const auto& d : b.domains) {
    if (matchesEntry(host, d)) return true;
  }
  return BrandDomainMatch(b.key, host);
}

// What the brand's domain pattern says, without running it: the key as a
// whole label followed by com, net, org, a two-letter ending, or co. or
// com. and a two-letter ending, at the end of the host.
bool BrandDomainMatch(std::string_view key, std::string_view host) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto keyBefore = [&](std::size_t ending) {  // ending: length of what follows "key."
    // Without this check the unsigned subtractions below would wrap on a short host.
    if (host.size() < ending + 1 + key.size()) return false;
    const std::size_t dot = host.size() - ending - 1;
    if (host[dot] != '.') return false;
    const std::size_t start = dot - key.size();
    return host.compare(start, key.size(), key) == 0 && (start == 0 || host[start - 1] == '.');
  };
  for (std::string_view e : {"com", "net", "org"}) {
    if (HasSuffix(host, e) && keyBefore(e.size())) return true;
  }
  const std::size_t n = host.size();
  if (n >= 2 && lower(host[n - 1]) && lower(host[n - 2])) {
    if (keyBefore(2)) return true;
    const std::string_view rest = host.substr(0, n - 2);
    if (HasSuffix(rest, "co.") && keyBefore(5)) return true;
    if (HasSuffix(rest, "com.") && keyBefore(6)) return true;
  }
  return false;
}

Imitation ImpersonationReference(std::string_view host) { return ImpersonationReference(T(), host); }

Imitation ImpersonationReference(const Tables& t, std::string_view host) {
  std::vector<std::string_view> labels;
  forEachLabel(host, true, true, [&](std::string_view l) {
    labels.push_back(l);
    return false;
  });
  bool lure = false;
  for (auto l : labels) lure = lure || t.lure_words.contains(l);
  // A label's skeleton does not depend on the brand.
  std::vector<std::string> skeletons;
  for (auto l : labels) skeletons.push_back(Skeleton(t, l));
  for (std::size_t j = 0; j < t.list.brands.size(); ++j) {
    const Brand& b = t.list.brands[j];
    const std::string& k = b.key;
    bool whole = false;
    for (auto l : labels) whole = whole || l == k;
    // A label equal to the key settles this brand: either the host is not the brand's own and is
    // reported as a plain imitation, or the look-alike tests are skipped for it.
    if (whole) {
      if (b.lure && !lure) continue;
      if (!ownsBrand(t, j, host)) return {b.name, false, true};
      continue;
    }
    // Keys under five bytes are matched only as whole labels, and a lure-marked brand needs a lure
    // word somewhere in the host.
    if (k.size() < 5 || (b.lure && !lure)) continue;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string_view l = labels[i];
      const std::string& sk = skeletons[i];
      if (l.size() < 4) continue;
      bool edit = false;
      if (k.size() >= kMinEditKey && lure && !isKeyPlural(l, k)) edit = OneEdit(l, k);
      // Finds the brand inside a longer label, but only if the skeleton differs from the label and
      // the key is not already there in plain spelling.
      bool part = l.find(k) == std::string_view::npos && sk != l &&
                  sk.find(t.brand_skeletons[j]) != std::string::npos;
      if (sk == t.brand_skeletons[j] || edit || part) {
        if (!ownsBrand(t, j, host)) return {b.name, true, true};
      }
    }
  }
  return {};
}

// The same decision without walking every brand: each label is looked up
// once (its skeleton, the grams of its skeleton, the keys one edit away),
// marking candidate brands in bit masks; then candidates are decided in
// list order exactly as the brand walk would.
Imitation Impersonation(std::string_view host) { return Impersonation(T(), host); }

// One pass over the host serves two splits: pieces between "." or "-" fill labels, while dot_start
// and dashed track the enclosing "."-label for the VPN test. An empty host leaves n at 0 and all
// flags false.
void ScanLabels(const Tables& t, std::string_view host, LabelScan& out) {
  out.n = 0;
  out.overflow = out.lure = out.any_brand = out.vpn_word = false;
  const char* p = host.data();
  const char* const end = p + host.size();
  const char* dot_start = p;  // start of the current "."-label
  bool dashed = false;        // the current "."-label holds a "-"
  while (true) {
    const char* r = p;
    while (r != end && *r != '.' && *r != '-') ++r;
    const Tables::Word* w = nullptr;
    if (r != p) {
      const int id = t.word_index.Find(std::string_view(p, static_cast<std::size_t>(r - p)));
      w = id >= 0 ? &t.words[static_cast<std::size_t>(id)] : nullptr;
      if (w) {
        // Set before the capacity check, so lure and any_brand cover the labels past kMax too.
        out.lure = out.lure || w->lure;
        out.any_brand = out.any_brand || w->brand >= 0;
      }
      if (out.n == LabelScan::kMax) {
        out.overflow = true;
      } else {
        out.labels[out.n++] = {p, static_cast<std::size_t>(r - p), w};
      }
    }
    if (r != end && *r == '-') {
      dashed = true;
    } else if (r != end && !out.vpn_word) {
      // A whole "."-label other than the last: is it a VPN brand word?
      if (!dashed) {
        // With no dash the piece is the whole "."-label, so its lookup is reused; w is null for an
        // empty label.
        out.vpn_word = w && w->vpn;
      } else {
        // The pieces of a dashed label were looked up separately, so the whole needs its own
        // lookup: for "my-word.example" that is "my-word".
        const int id = t.word_index.Find(std::string_view(dot_start, static_cast<std::size_t>(r - dot_start)));
        out.vpn_word = id >= 0 && t.words[static_cast<std::size_t>(id)].vpn;
      }
    }
    // Returning at the end of the host, before any further test, is what leaves the last "."-label
    // out of the VPN check.
    if (r == end) return;
    if (*r == '.') {
      dot_start = r + 1;
      dashed = false;
    }
    p = r + 1;
  }
}

Imitation Impersonation(const Tables& t, std::string_view host) {
  LabelScan scan;
  ScanLabels(t, host, scan);
  return Impersonation(t, host, scan);
}

Imitation Impersonation(const Tables& t, std::string_view host, const LabelScan& scan) {
  const auto& L = t.look;
  // The masks cannot be used for this brand list, or labels were dropped from the scan; the brand
  // walk splits the host afresh and covers both.
  if (!L.usable || scan.overflow) return ImpersonationReference(t, host);
  const auto& labels = scan.labels;
  const std::size_t n = scan.n;
  const bool lure = scan.lure;
  bool any = scan.any_brand;

  // exact marks brands whose key is a whole label, look those that some label resembles. They stay
  // apart because they lead to different results and exact takes precedence.
  BrandMask exact{}, look{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view l = labels[i].text();
    const Tables::Word* w = labels[i].word;
    if (w && w->brand >= 0) setBit(exact, static_cast<std::size_t>(w->brand));
    // Placed after the exact mark, so a key shorter than four bytes can still match as a whole
    // label.
    if (l.size() < 4) continue;
    LabelSkeleton skel(t, l);
    const std::string_view sk = skel.view();
    const bool changed = sk != l;
    const Tables::Word* sw = w;
    if (changed) {
      const int id = t.word_index.Find(sk);
      sw = id >= 0 ? &t.words[static_cast<std::size_t>(id)] : nullptr;
    }
    if (sw && sw->skeleton >= 0) {
      const BrandMask& m = t.skeleton_masks[static_cast<std::size_t>(sw->skeleton)];
      // Several brands may share one skeleton, so the whole mask is merged in.
      for (std::size_t k = 0; k < kMaxBrandWords; ++k) look[k] |= m[k];
      any = true;
    }
    // The shortest key tried has 7 bytes and one edit changes the length by at most one, so labels
    // under 6 bytes cannot match.
    if (lure && l.size() + 1 >= kMinEditKey) {
      const std::uint64_t lm = byteMask(l);
      for (std::size_t len = l.size() - 1; len <= l.size() + 1 && len < L.edit_by_length.size(); ++len) {
        for (int j : L.edit_by_length[len]) {
          // One edit adds or removes at most two of the bytes present.
          if (!atMostTwoBits(lm ^ L.key_masks[static_cast<std::size_t>(j)])) continue;
          const std::string& k = t.list.brands[static_cast<std::size_t>(j)].key;
          if (!isKeyPlural(l, k) && OneEdit(l, k)) {
            setBit(look, static_cast<std::size_t>(j));
            any = true;
          }
        }
      }
    }
    if (!changed) continue;
    // The position is only a candidate, as different grams can share a bucket, hence the full
    // comparison. The second test mirrors the reference walk: a label already holding the key in
    // plain spelling is not a partial look-alike.
    auto part = [&](int j, std::size_t pos) {
      const std::string& bs = t.brand_skeletons[static_cast<std::size_t>(j)];
      if (sk.compare(pos, bs.size(), bs) != 0) return;
      if (l.find(t.list.brands[static_cast<std::size_t>(j)].key) != std::string_view::npos) return;
      setBit(look, static_cast<std::size_t>(j));
      any = true;
    };
    for (std::size_t p = 0; p + 4 <= sk.size(); ++p) {
      const std::int16_t b = L.gram_bucket[gramBucket(gram(sk.data() + p))];
      if (b < 0) continue;
      for (int j : L.gram_lists[static_cast<std::size_t>(b)]) part(j, p);
    }
    // Skeletons under four bytes have no gram to hash, so they are searched directly. The first
    // occurrence is enough because the remaining test does not depend on the position.
    for (int j : L.short_skeletons) {
      const std::string& bs = t.brand_skeletons[static_cast<std::size_t>(j)];
      if (auto pos = sk.find(bs); pos != std::string_view::npos) part(j, pos);
    }
  }
  if (!any) return {};
  for (std::size_t w = 0; w < kMaxBrandWords; ++w) {
    // Applies the reference walk's key length and lure conditions to all look-alike candidates at
    // once. exact is left alone: short keys count there, and its lure condition is checked below.
    look[w] &= L.eligible[w];
    if (!lure) look[w] &= ~L.lure_marked[w];
  }
  for (std::size_t w = 0; w < kMaxBrandWords; ++w) {
    std::uint64_t bits = exact[w] | look[w];
    while (bits) {
      // Lowest bit first, in ascending words, gives list order, so the first brand not owned is
      // the one the walk would report. Word 1, bit 3 is brand 67.
      std::size_t j = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      const Brand& b = t.list.brands[j];
      if (hasBit(exact, j)) {
        if (b.lure && !lure) continue;
        if (!ownsBrand(t, j, host)) return {b.name, false, true};
        continue;
      }
      if (!ownsBrand(t, j, host)) return {b.name, true, true};
    }
  }
  return {};
}

// Expects word_index, words, brand_skeletons, the pairs and the ASCII character table to be filled
// already. It appends to its vectors, so it must run once per Tables.
Status buildLookalike(Tables& t) {
  auto& L = t.look;
  const auto& brands = t.list.brands;
  // The bit masks hold a fixed number of brands, and a key given to two
  // brands would need both marked; the brand walk handles either case.
  L.usable = brands.size() <= kMaxBrandWords * 64;
  for (std::size_t j = 0; L.usable && j < brands.size(); ++j) {
    const int id = t.word_index.Find(brands[j].key);
    // A word holds a single brand index, so of two brands with the same key at least one fails
    // this comparison.
    L.usable = id >= 0 && t.words[static_cast<std::size_t>(id)].brand == static_cast<int>(j);
  }
  if (!L.usable) return Ok();
  // Upper-case letters count as touched because building a skeleton lower-cases them.
  for (int c = 'A'; c <= 'Z'; ++c) L.touches[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) L.touches[static_cast<std::size_t>(c)] = true;
  for (const auto& [key, value] : L.pairs) {
    const auto c = static_cast<unsigned char>(key[0]);
    if (key.size() == 2) {
      const auto d = static_cast<unsigned char>(key[1]);
      L.pair_first[c] = true;
      L.pair_second[c][d / 64] |= std::uint64_t{1} << (d % 64);
    } else {
      // A key of another length is flagged by its first byte alone. That may compute a skeleton
      // needlessly but cannot miss a label that needs one.
      L.touches[c] = true;
    }
  }
  for (std::size_t c = 0; c < 0x80; ++c) L.touches[c] = L.touches[c] || L.ascii_has[c];
  L.gram_bucket.assign(std::size_t{1} << Tables::Lookalike::kGramBits, -1);
  for (std::size_t j = 0; j < brands.size(); ++j) {
    const std::string& k = brands[j].key;
    if (brands[j].lure) setBit(L.lure_marked, j);
    if (k.size() >= 5) {
      setBit(L.eligible, j);
      const std::string& bs = t.brand_skeletons[j];
      if (bs.size() >= 4) {
        std::int16_t& b = L.gram_bucket[gramBucket(gram(bs.data()))];
        if (b < 0) {
          // The list number fits 16 bits, since a usable table has at most 512 brands and each
          // adds at most one list.
          b = static_cast<std::int16_t>(L.gram_lists.size());
          L.gram_lists.emplace_back();
        }
        L.gram_lists[static_cast<std::size_t>(b)].push_back(static_cast<int>(j));
      } else {
        L.short_skeletons.push_back(static_cast<int>(j));
      }
    }
    // Added for every brand, short keys included, so that the position in key_masks stays the
    // brand index.
    L.key_masks.push_back(byteMask(k));
    if (k.size() >= kMinEditKey) {
      // Indexed directly by key length, so lengths that no key has keep empty lists.
      if (L.edit_by_length.size() <= k.size()) L.edit_by_length.resize(k.size() + 1);
      L.edit_by_length[k.size()].push_back(static_cast<int>(j));
    }
  }
  return Ok();
}

}  // namespace vigrel::rules
