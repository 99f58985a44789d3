#pragma once
// The built-in rule list as decoded at start, and the tables derived from
// it. Everything here is built once and read-only afterwards, so any
// thread may read it without a lock.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "rules/flat_index.h"
#include "rules/rules.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace vigrel::rules {

struct Brand {
  std::string key;   // as used inside host names
  std::string name;  // display name
  std::vector<std::string> domains;
  bool lure = false;  // counts only next to a lure word
};

struct Preset {
  bool allowlist_only = false;
  std::string youtube;
  bool safe_search = false;
  std::map<Category, Mode> modes;
  std::map<Category, std::vector<Window>> windows;
};

// Both views of the document in one record.
struct RuleList {
  std::vector<Brand> brands;
  std::vector<std::string> adult;
  std::vector<std::string> gambling;
  std::vector<std::string> bypass;
  std::vector<std::string> vpn_brands;
  std::vector<std::string> vpn_domains;
  std::map<std::string, std::string> safe_search;
  std::vector<std::string> exceptions;
  std::vector<std::string> lures;
  std::map<std::string, std::string> lookalike_pairs;
  std::map<std::string, std::string> lookalike_chars;
  std::vector<Category> categories;  // ids in list order
  std::map<std::string, Preset> presets;
  std::map<Category, std::vector<std::string>> keywords;
  std::map<Category, std::vector<std::string>> lists;  // non-list values skipped
  std::vector<std::string> youtube_hosts;
  std::string youtube_moderate;
  std::string youtube_strict;
  std::vector<std::string> essential_hosts;
  std::vector<std::string> starter;
};

// Transparent hashing so lookups take string_views without building a
// std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Up to this many brands the look-alike search keeps its brand sets in
// fixed-size bit masks on the stack.
inline constexpr std::size_t kMaxBrandWords = 8;
using BrandMask = std::array<std::uint64_t, kMaxBrandWords>;

// What the rule list says about one name, for the tests that match a name
// together with every name above it.
struct SuffixEntry {
  static constexpr std::uint8_t kBypass = 1, kVPN = 2, kException = 4, kEssential = 8;
  std::uint8_t flags = 0;
  int list_category = -1;  // index into Tables::list_categories
};

// Every term pattern in one set (defined where the pattern library is).
struct TermSet;

struct Tables {
  Tables();
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  RuleList list;
  std::string digest;
  std::string rules_version;

  // Term patterns in category order: only categories that have one.
  struct Term {
    Category category;
    std::unique_ptr<re2::RE2> pattern;
  };
  std::vector<Term> terms;
  // Every term pattern at once: one scan tells whether any of them can hit.
  std::unique_ptr<TermSet> any_term;
  // The first two bytes a term match can begin with, when every
  // fragment's start can be read off its text: a host with none of them at
  // a label start cannot match any term. term_ends: first bytes of matches
  // that may be one byte long.
  bool term_starts_known = false;
  std::vector<std::uint64_t> term_bigrams;  // 65536 bits
  std::array<bool, 256> term_ends{};
  std::map<Category, const re2::RE2*> term_patterns;
  StringSet lure_words;
  StringMap<Category> list_category;
  std::vector<Category> category_order;
  std::vector<std::string> pair_keys;
  std::vector<std::string> brand_skeletons;  // index = brand

  // Precomputed for the query path.
  // Every name the "name or a name above it" tests know, with what the
  // list says about it.
  FlatIndex suffix_index;
  std::vector<SuffixEntry> suffix_entries;
  std::vector<Category> list_categories;
  // Every word a label is compared with: lure words, VPN brand words, brand
  // keys, and brand skeletons.
  struct Word {
    bool lure = false;
    bool vpn = false;
    int brand = -1;     // brand whose key this is
    int skeleton = -1;  // index into skeleton_masks: brands with this skeleton
  };
  FlatIndex word_index;
  std::vector<Word> words;
  std::vector<BrandMask> skeleton_masks;
  FlatIndex youtube_index;
  FlatIndex safe_search_index;
  std::vector<std::string> safe_search_targets;

  // Look-alike search structures (see lookalike.cpp).
  struct Lookalike {
    bool usable = false;  // brand count fits BrandMask
    // Brands whose skeleton (key 5+ bytes) may occur inside a label's
    // skeleton, bucketed by a hash of the skeleton's first four bytes
    // (candidates are compared in full); shorter skeletons apart.
    static constexpr int kGramBits = 12;
    std::vector<std::int16_t> gram_bucket;  // -1: none
    std::vector<std::vector<int>> gram_lists;
    std::vector<int> short_skeletons;
    std::vector<std::vector<int>> edit_by_length;  // keys of 7+ bytes
    std::vector<std::uint64_t> key_masks;          // bytes of each key (see byteMask)
    BrandMask eligible{};                          // key of 5+ bytes
    BrandMask lure_marked{};
    std::array<std::string_view, 256> ascii_chars{};  // chars table, ASCII keys
    std::array<bool, 256> ascii_has{};
    // What a skeleton may change: single bytes, and two-byte pairs by their
    // first byte and a bit set of second bytes.
    std::array<bool, 256> touches{};
    std::array<bool, 256> pair_first{};
    std::array<std::array<std::uint64_t, 4>, 256> pair_second{};
    std::unordered_map<char32_t, std::string> other_chars;
    std::vector<std::pair<std::string, std::string>> pairs;  // in pairKeys order
  } look;

  // Reasons built once.
  std::map<Category, std::string, std::less<>> reasons;
};

// Builds every table from a rule list document; errors carry the decoder's
// or the pattern compiler's text.
Result<std::unique_ptr<Tables>> BuildTables(std::string_view doc);

// The tables of the embedded list (loaded on first use if Load() was not
// called yet; a failure ends the program).
const Tables& T();
inline const RuleList& List() { return T().list; }

// Fixed tables.
const std::map<Category, std::string, std::less<>>& CategoryReasons();
const std::vector<std::string>& LocalSuffixes();

// Texts of the verdicts.
inline constexpr std::string_view kReasonBypass = "This service would route traffic around Lumivale Vigrel.";
inline constexpr std::string_view kReasonTor = "Tor would carry traffic around Lumivale Vigrel.";
inline constexpr std::string_view kReasonVPN = "VPN and proxy services would carry traffic around Lumivale Vigrel.";
inline constexpr std::string_view kReasonCustom = "A guardian blocked this site.";
inline constexpr std::string_view kReasonNotAllowed =
    "Only sites a guardian has approved can be opened on this profile.";
inline constexpr std::string_view kReasonPunycode = "The address uses look-alike characters (punycode).";
inline constexpr std::string_view kReasonSchedule =
    "This category is allowed only at set times, and now isn't one of them.";
std::string ImitatesReason(std::string_view brand);
std::string LookalikeReason(std::string_view brand);

// SHA-256 of bytes as lower-case hex.
std::string DigestOf(std::string_view bytes);

// ---------------------------------------------------------------------------
// Pieces of classification, exposed for the agent's use and for tests.

struct Decision {
  Verdict verdict;
  bool decided = false;
};
// Applies the profile's mode for one category.
Decision decide(const Category& category, WallTime now, std::string_view reason, const rules::Profile& profile);

struct Found {
  Verdict verdict;
  bool found = false;
};
// The VPN test on a normalised host.
Found vpnVerdict(std::string_view h);
Found vpnVerdict(const Tables& t, std::string_view h);
Verdict vpnBlock(std::string_view h);

// Classification against the given tables (the public form uses the
// embedded list); allow, when given, stands in for the profile's allow list.
Verdict ClassifyProfile(const Tables& t, std::string_view host, WallTime now, std::string_view known,
                        const rules::Profile& profile, const std::vector<std::string>* allow = nullptr);

// Look-alikes (host already normalised). The forms without tables use the
// embedded list.
std::string Skeleton(std::string_view s);
std::string Skeleton(const Tables& t, std::string_view s);
bool OneEdit(std::string_view a, std::string_view b);
bool ownsBrand(std::size_t brand, std::string_view host);
bool ownsBrand(const Tables& t, std::size_t brand, std::string_view host);
// A brand's own country and common endings: the pattern of a key, and the
// same test made directly (the query path uses that one).
std::string BrandDomainPattern(std::string_view key);
bool BrandDomainMatch(std::string_view key, std::string_view host);
struct Imitation {
  std::string_view brand;  // display name, owned by the tables
  bool lookalike = false;
  bool found = false;
};
Imitation Impersonation(std::string_view host);
Imitation Impersonation(const Tables& t, std::string_view host);

// The labels of a host (split at "." and "-", empty ones dropped) with
// what the word table says about each, gathered once per classification.
// Trivial on purpose: the array stays uninitialised until filled.
struct LabelScan {
  static constexpr std::size_t kMax = 64;
  struct Label {
    const char* data;
    std::size_t size;
    const Tables::Word* word;
    std::string_view text() const { return {data, size}; }
  };
  Label labels[kMax];
  std::size_t n;
  bool overflow;   // more than kMax labels: only the first kMax are kept
  bool lure;       // some label is a lure word
  bool any_brand;  // some label is a brand key
  bool vpn_word;   // a "."-label other than the last is a VPN brand word
};
void ScanLabels(const Tables& t, std::string_view host, LabelScan& out);
Imitation Impersonation(const Tables& t, std::string_view host, const LabelScan& scan);
// The same decision walked brand by brand as written; the fast search above
// must agree with it.
Imitation ImpersonationReference(std::string_view host);
Imitation ImpersonationReference(const Tables& t, std::string_view host);

// Minutes since midnight of "HH:MM", or -1.
int minutesOf(std::string_view text);

// A profile made from a preset of the given tables.
rules::Profile PresetProfile(const Tables& t, std::string_view preset, std::string_view id, std::string_view name);
std::optional<std::string> AnswerTarget(const Tables& t, std::string_view host, const rules::Profile& profile);

// Whether h equals entry or ends with "." + entry.
inline bool matchesEntry(std::string_view h, std::string_view entry) {
  if (h.size() == entry.size()) return h == entry;
  return h.size() > entry.size() && h[h.size() - entry.size() - 1] == '.' &&
         h.compare(h.size() - entry.size(), entry.size(), entry) == 0;
}

}  // namespace vigrel::rules
