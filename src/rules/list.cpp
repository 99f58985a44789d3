/*
 * Decodes the rule list from JSON and builds the tables that each query reads. BuildTables parses
 * the document once, reads it in two views into one RuleList, then derives patterns, indexes,
 * look-alike data and reason texts from it; later steps use the results of earlier ones. Load runs
 * this once on the embedded rules and publishes the result through an atomic pointer. T returns
 * those tables, loading them on first use and ending the process if that fails. Once published,
 * the tables are shared between threads and reached only as const.
 */
#include "rules/list.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/build.h"
#include "core/json.h"
#include "core/strings.h"
#include "rules/termset.h"

namespace vigrel::rules {

// Defined in settings_json.cpp: a window list as stored.
Status decodeWindows(const Json& v, std::string_view key, std::vector<Window>& out);
// Defined in lookalike.cpp.
Status buildLookalike(Tables& t);

// Defaulted here, where RE2 and TermSet are complete types, as destroying the objects that Tables
// owns requires.
Tables::Tables() = default;
Tables::~Tables() = default;

namespace {



// An object member that must itself be an object; nullptr when absent/null.
Result<const Json*> objectField(const Json& obj, std::string_view key) {
  // Three outcomes: an error for a wrong type, a null pointer for nothing there, or the object.
  // Callers therefore test the result first and the pointer second. The pointer borrows from obj
  // and must not outlive it.
  const Json* v = Field(obj, key);
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Fail(JsonTypeError(*v, key, "object"));
  return v;
}

// A table of texts: object whose values are texts (null gives "").
Status readTextTable(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  // Entries go into out as they are read, so an error can leave it partly filled. BuildTables then
  // gives up the whole table set.
  auto o = objectField(obj, key);
  if (!o) return Fail(o.error());
  if (!*o) return Ok();
  for (auto it = (*o)->begin(); it != (*o)->end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return Fail(JsonTypeError(it.value(), key, "string"));
    out[it.key()] = it.value().get<std::string>();
  }
  return Ok();
}

Status readModes(const Json& obj, std::string_view key, std::map<Category, Mode>& out) {
  return readTextTable(obj, key, out);
}

// Called once per view. The second call replaces the brands of the first, so the final list
// carries the lure marks. A document without "brands" leaves out as it was.
Status decodeBrands(const Json& doc, std::vector<Brand>& out, bool with_lure) {
  const Json* v = Field(doc, "brands");
  if (!v) return Ok();
  if (!v->is_array()) return Fail(JsonTypeError(*v, "brands", "list of brands"));
  std::vector<Brand> brands;
  for (const auto& e : *v) {
    Brand b;
    if (!e.is_null()) {
      if (!e.is_object()) return Fail(JsonTypeError(e, "brands", "brand"));
      if (auto st = ReadString(e, "key", b.key); !st) return st;
      if (auto st = ReadString(e, "name", b.name); !st) return st;
      if (auto st = ReadStrings(e, "domains", b.domains); !st) return st;
      if (with_lure) {
        if (auto st = ReadBool(e, "lure", b.lure); !st) return st;
      }
    }
    // A null element still adds an empty brand, so brand numbers keep matching positions in the
    // document.
    brands.push_back(std::move(b));
  }
  // Replaced only after every element has been read, so an error leaves the earlier brands in
  // place.
  out = std::move(brands);
  return Ok();
}

// The first view: brands without lure marks, terms, bypass, VPN,
// SafeSearch, exceptions.
Status decodeList(const Json& doc, RuleList& l) {
  if (!doc.is_object()) return Fail(JsonTypeError(doc, "(document)", "rule list"));
  if (auto st = decodeBrands(doc, l.brands, false); !st) return st;
  if (auto st = ReadStrings(doc, "adult", l.adult); !st) return st;
  if (auto st = ReadStrings(doc, "gambling", l.gambling); !st) return st;
  if (auto st = ReadStrings(doc, "bypass", l.bypass); !st) return st;
  auto vpn = objectField(doc, "vpn");
  if (!vpn) return Fail(vpn.error());
  if (*vpn) {
    if (auto st = ReadStrings(**vpn, "brands", l.vpn_brands); !st) return st;
    if (auto st = ReadStrings(**vpn, "domains", l.vpn_domains); !st) return st;
  }
  if (auto st = readTextTable(doc, "safeSearch", l.safe_search); !st) return st;
  if (auto st = ReadStrings(doc, "exceptions", l.exceptions); !st) return st;
  return Ok();
}

Status decodePreset(const Json& v, std::string_view key, Preset& p) {
  // A null preset is valid and keeps the defaults of Preset.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(JsonTypeError(v, key, "preset"));
  if (auto st = ReadBool(v, "allowlistOnly", p.allowlist_only); !st) return st;
  if (auto st = ReadString(v, "youtube", p.youtube); !st) return st;
  if (auto st = ReadBool(v, "safeSearch", p.safe_search); !st) return st;
  if (auto st = readModes(v, "modes", p.modes); !st) return st;
  auto w = objectField(v, "windows");
  if (!w) return Fail(w.error());
  if (*w) {
    for (auto it = (*w)->begin(); it != (*w)->end(); ++it) {
      std::vector<Window> list;
      if (auto st = decodeWindows(it.value(), "windows", list); !st) return st;
      p.windows[it.key()] = std::move(list);
    }
  }
  return Ok();
}

// The second view: brands with lure marks, lures, look-alikes, categories,
// presets, keywords, curated lists, YouTube, essentials.
Status decodePolicyList(const Json& doc, RuleList& l) {
  // Fills the same RuleList as decodeList and relies on that call having checked that doc is an
  // object.
  if (auto st = decodeBrands(doc, l.brands, true); !st) return st;
  if (auto st = ReadStrings(doc, "lures", l.lures); !st) return st;
  auto look = objectField(doc, "lookalike");
  if (!look) return Fail(look.error());
  if (*look) {
    if (auto st = readTextTable(**look, "pairs", l.lookalike_pairs); !st) return st;
    if (auto st = readTextTable(**look, "chars", l.lookalike_chars); !st) return st;
  }
  if (const Json* cats = Field(doc, "categories")) {
    if (!cats->is_array()) return Fail(JsonTypeError(*cats, "categories", "list of categories"));
    // The order of this list matters later: it fixes the order of the terms, and with it which
    // category decides first.
    l.categories.clear();
    for (const auto& c : *cats) {
      std::string id;
      if (!c.is_null()) {
        if (!c.is_object()) return Fail(JsonTypeError(c, "categories", "category"));
        if (auto st = ReadString(c, "id", id); !st) return st;
      }
      l.categories.push_back(std::move(id));
    }
  }
  auto presets = objectField(doc, "presets");
  if (!presets) return Fail(presets.error());
  if (*presets) {
    for (auto it = (*presets)->begin(); it != (*presets)->end(); ++it) {
      Preset p;
      if (auto st = decodePreset(it.value(), "presets", p); !st) return st;
      l.presets[it.key()] = std::move(p);
    }
  }
  auto keywords = objectField(doc, "keywords");
  if (!keywords) return Fail(keywords.error());
  if (*keywords) {
    for (auto it = (*keywords)->begin(); it != (*keywords)->end(); ++it) {
      std::vector<std::string> frags;
      if (!it.value().is_null()) {
        // ReadStrings reads a named member of an object, so the bare value is wrapped in an object
        // with that one member.
        Json wrap = Json::object();
        wrap["keywords"] = it.value();
        if (auto st = ReadStrings(wrap, "keywords", frags); !st) return st;
      }
      l.keywords[it.key()] = std::move(frags);
    }
  }
  auto lists = objectField(doc, "lists");
  if (!lists) return Fail(lists.error());
  if (*lists) {
    for (auto it = (*lists)->begin(); it != (*lists)->end(); ++it) {
      if (!it.value().is_array()) continue;  // the "about" text
      // Creates the category even when its array is empty. Elements that are not strings are
      // passed over, whereas the other sections report a wrong type as an error.
      auto& hosts = l.lists[it.key()];
      for (const auto& h : it.value()) {
        if (h.is_string()) hosts.push_back(h.get<std::string>());
      }
    }
  }
  auto yt = objectField(doc, "youtube");
  if (!yt) return Fail(yt.error());
  if (*yt) {
    if (auto st = ReadStrings(**yt, "hosts", l.youtube_hosts); !st) return st;
    if (auto st = ReadString(**yt, "moderate", l.youtube_moderate); !st) return st;
    if (auto st = ReadString(**yt, "strict", l.youtube_strict); !st) return st;
  }
  auto ess = objectField(doc, "essentials");
  if (!ess) return Fail(ess.error());
  if (*ess) {
    if (auto st = ReadStrings(**ess, "hosts", l.essential_hosts); !st) return st;
    if (auto st = ReadStrings(**ess, "starter", l.starter); !st) return st;
  }
  return Ok();
}

RE2::Options patternOptions() {
  RE2::Options o;
  // A bad pattern is reported through the Result of compile, so RE2 need not log it as well.
  o.set_log_errors(false);
  return o;
}

Result<std::unique_ptr<RE2>> compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, patternOptions());
  if (!re->ok()) return Failf("pattern {}: {}", Quote(pattern), re->error());
  return re;
}

// Fragments go in unquoted, as pattern text. {"bet", "casino"} becomes "(?i)(^|[.-])(bet|casino)",
// which matches "my-bet.com" but not "alphabet.com", because a match has to begin at a label or
// after a dash.
std::string termForm(const std::vector<std::string>& fragments) {
  std::string p = "(?i)(^|[.-])(";
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i) p += '|';
    p += fragments[i];
  }
  p += ')';
  return p;
}

// Where a fragment's matches can start, read conservatively from its
// text: each top-level alternative must begin with a letter or digit that
// is not made optional, and a second such character narrows it to a pair.
// Anything else (groups, classes, escapes, unbalanced brackets, an empty
// alternative) gives false: unknown.
struct TermStarts {
  // Both members refer to storage in Tables, so what is marked here is what ClassifyProfile reads.
  // Marking too much costs only a wasted pattern run; marking too little would lose matches.
  std::vector<std::uint64_t>& bigrams;
  std::array<bool, 256>& ends;

  void pair(unsigned a, unsigned b) {
    const unsigned i = (a << 8) | b;
    bigrams[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  // For a start whose second byte is unknown. Every pair is marked, and ends as well, because the
  // host may stop right after this byte.
  void anyAfter(unsigned a) {
    for (unsigned b = 0; b < 256; ++b) pair(a, b);
    ends[a] = true;
  }
};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// These can make the preceding character optional. '+' is left out because it still demands one
// occurrence.
bool isQuantifier(char c) { return c == '?' || c == '*' || c == '{'; }
std::string caseForms(char c) {
  if (c >= 'a' && c <= 'z') return {c, static_cast<char>(c - 'a' + 'A')};
  if (c >= 'A' && c <= 'Z') return {c, static_cast<char>(c - 'A' + 'a')};
  return {c};
}

// Splits frag at its top-level '|' and marks the starts of each part. "bet|casin[o0]" marks "be"
// and "ca" in both cases of each letter; "(my)?bet" gives false because it opens with a group.
// Pairs marked before a false result may stay, since the caller then stops relying on the bitmap.
bool fragmentStarts(std::string_view frag, TermStarts& out) {
  std::vector<std::string_view> alts;
  int depth = 0;
  bool in_class = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < frag.size(); ++i) {
    const char c = frag[i];
    // Steps over the escaped character, so that an escaped '|' or bracket neither splits the
    // fragment nor changes the depth.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return false;
    } else if (c == '|' && depth == 0) {
      alts.push_back(frag.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (depth != 0 || in_class) return false;
  alts.push_back(frag.substr(begin));
  for (std::string_view a : alts) {
    if (a.empty() || !isAlnum(a[0]) || (a.size() > 1 && isQuantifier(a[1]))) return false;
    // The second character counts only when it is required too. "bet" narrows to the pair "be",
    // while "be?t" may go on with "t", so anything after "b" is accepted.
    const bool two = a.size() > 1 && isAlnum(a[1]) && !(a.size() > 2 && isQuantifier(a[2]));
    for (char f : caseForms(a[0])) {
      const auto fa = static_cast<unsigned char>(f);
      if (!two) {
        out.anyAfter(fa);
        continue;
      }
      for (char g : caseForms(a[1])) out.pair(fa, static_cast<unsigned char>(g));
      // Case-insensitive matching folds some non-ASCII characters onto
      // ASCII letters (the Kelvin sign, the long s).
      for (unsigned b = 0x80; b < 0x100; ++b) out.pair(fa, b);
    }
  }
  return true;
}

}  // namespace

// key is quoted, so its dots and signs match literally. For "example" the pattern accepts
// "example.com" and "shop.example.co.uk", but not "myexample.com" or "example.info".
std::string BrandDomainPattern(std::string_view key) {
  return "(^|\\.)" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) +
         "\\.(com|net|org|[a-z]{2}|co\\.[a-z]{2}|com\\.[a-z]{2})$";
}

std::string DigestOf(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  // SHA-256 yields 32 bytes, so the text has 64 hex digits.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

const std::map<Category, std::string, std::less<>>& CategoryReasons() {
  // std::less<> allows a find by string_view without building a string. ClassifyProfile uses the
  // "csam" entry without checking that it exists, so that entry has to stay.
  static const std::map<Category, std::string, std::less<>> reasons = {
      {"phishing", "This site is a known scam or phishing site."},
      {"malware", "This site spreads malware or controls infected devices."},
      {"stalkerware",
       "This address belongs to stalkerware: an app that secretly reports on the person using a device."},
      {"cryptomining", "This site uses devices to mine cryptocurrency without permission."},
      {"newdomain", "This domain was registered in the last 30 days. Most scam sites are this new."},
      {"nudify", "This service makes nude images of real people without their consent."},
      {"anonchat", "This site connects you to random strangers."},
      {"csam", "This address is on the Internet Watch Foundation list of child sexual abuse material."},
  };
  return reasons;
}

std::string CategoryReason(std::string_view category) {
  const auto& r = CategoryReasons();
  if (auto it = r.find(category); it != r.end()) return it->second;
  // Any other name still gets a sentence: "games" gives "This site is in the games category."
  return "This site is in the " + std::string(category) + " category.";
}

std::string ImitatesReason(std::string_view brand) {
  return "The address imitates " + std::string(brand) + " but is not one of its domains.";
}
std::string LookalikeReason(std::string_view brand) {
  return "The address is made to look like " + std::string(brand) + " but is not one of its domains.";
}

const std::vector<std::string>& LocalSuffixes() {
  static const std::vector<std::string> suffixes = [] {
    std::vector<std::string> s = {"local",           "lan",
                                  "home",            "home.arpa",
                                  "internal",        "localdomain",
                                  "corp",            "intranet",
                                  "private",         "10.in-addr.arpa",
                                  "168.192.in-addr.arpa", "254.169.in-addr.arpa",
                                  "d.f.ip6.arpa",    "8.e.f.ip6.arpa",
                                  "9.e.f.ip6.arpa",  "a.e.f.ip6.arpa",
                                  "b.e.f.ip6.arpa"};
    for (int n = 16; n <= 31; ++n) s.push_back(std::to_string(n) + ".172.in-addr.arpa");
    return s;
  }();
  return suffixes;
}

// Any error returns at once and frees the unfinished tables, so a caller gets a complete set or
// none.
Result<std::unique_ptr<Tables>> BuildTables(std::string_view doc) {
  auto t = std::make_unique<Tables>();
  // 1. Fixed tables.
  (void)CategoryReasons();
  // 2. The first view.
  auto parsed = ParseJSON(doc);
  if (!parsed) return Fail(parsed.error());
  if (auto st = decodeList(*parsed, t->list); !st) return Fail(st.error());
  // 3. Version.
  t->digest = DigestOf(doc);
  // Twelve hex digits, the first six bytes of the digest. Any change to the bytes of doc, even in
  // spacing, counts as a new version.
  t->rules_version = t->digest.substr(0, 12);
  // 4. Adult and gambling terms.
  auto adult = compile(termForm(t->list.adult));
  if (!adult) return Fail(adult.error());
  auto gambling = compile(termForm(t->list.gambling));
  if (!gambling) return Fail(gambling.error());
  // 5. Brand domains: the pattern of each brand (BrandDomainPattern) is
  // decided directly by BrandDomainMatch, so nothing is compiled for it.
  // 6. The second view.
  if (auto st = decodePolicyList(*parsed, t->list); !st) return Fail(st.error());
  // 7. Lure words.
  for (const auto& w : t->list.lures) t->lure_words.insert(w);
  // 8. Term patterns: keywords, then adult and gambling over any keyword
  // entry of the same name.
  std::map<Category, std::unique_ptr<RE2>> patterns;
  // RE2::Set takes pattern text, not compiled RE2 objects, so the source of each pattern is kept
  // beside it.
  std::map<Category, std::string> sources;
  for (const auto& [cat, frags] : t->list.keywords) {
    std::string src = termForm(frags);
    auto re = compile(src);
    if (!re) return Fail(re.error());
    patterns[cat] = std::move(*re);
    sources[cat] = std::move(src);
  }
  // Assigned after the keyword loop so that these replace a keyword entry called "adult" or
  // "gambling". The source text has to change along with the pattern, or the combined set would
  // test something else.
  patterns["adult"] = std::move(*adult);
  sources["adult"] = termForm(t->list.adult);
  patterns["gambling"] = std::move(*gambling);
  sources["gambling"] = termForm(t->list.gambling);
  // 9. Curated lists; a host listed twice keeps its first category.
  for (const auto& [cat, hosts] : t->list.lists) {
    // emplace leaves an existing host alone, which is what keeps the first category.
    for (const auto& h : hosts) t->list_category.emplace(h, cat);
  }
  // 10. Category order.
  t->category_order = t->list.categories;
  // 11. Pair keys in byte order.
  for (const auto& [k, v] : t->list.lookalike_pairs) t->pair_keys.push_back(k);
  std::sort(t->pair_keys.begin(), t->pair_keys.end());
  // 12. Brand skeletons.
  for (const auto& [k, v] : t->list.lookalike_pairs) {
    // An empty key would match without consuming any text, so it is left out.
    if (!k.empty()) t->look.pairs.emplace_back(k, v);
  }
  std::sort(t->look.pairs.begin(), t->look.pairs.end());
  for (const auto& [k, v] : t->list.lookalike_chars) {
    std::size_t len = 0;
    char32_t r = DecodeRune(k, 0, len);
    if (k.empty() || len != k.size()) continue;  // only single characters can match
    if (r < 0x80) {
      t->look.ascii_chars[r] = v;
      t->look.ascii_has[r] = true;
    } else if (!(r == kReplacementChar && len == 1)) {
      // An invalid byte decodes to the replacement character with length 1 and is dropped. A
      // genuine U+FFFD takes three bytes in UTF-8 and is kept.
      t->look.other_chars[r] = v;
    }
  }
  // The tables above must exist before Skeleton runs, hence this order.
  for (const auto& b : t->list.brands) t->brand_skeletons.push_back(Skeleton(*t, b.key));

  // Query-path tables: terms in category order, one combined term scan, and
  // one map for every "name or a name above it" test.
  RE2::Options so = patternOptions();
  auto any = std::make_unique<TermSet>(so);
  bool any_ok = true;
  for (const auto& cat : t->category_order) {
    auto it = patterns.find(cat);
    // Categories without a pattern add no term. The null test covers an id listed twice, whose
    // pattern was moved out on its first appearance.
    if (it == patterns.end() || !it->second) continue;
    // A set lacking one term would wrongly rule out hosts, so a single failure discards the set
    // and ClassifyProfile tries the patterns one by one.
    if (any->set.Add(sources[cat], nullptr) < 0) any_ok = false;
    t->terms.push_back({cat, std::move(it->second)});
  }
  // Borrowed pointers: terms owns the patterns and must keep them as long as term_patterns is
  // used.
  for (const auto& term : t->terms) t->term_patterns[term.category] = term.pattern.get();
  if (any_ok && !t->terms.empty() && any->set.Compile()) t->any_term = std::move(any);
  t->term_starts_known = true;
  // One bit for each two-byte pair: 65536 bits in 1024 words.
  t->term_bigrams.assign(65536 / 64, 0);
  TermStarts starts{t->term_bigrams, t->term_ends};
  for (const auto& term : t->terms) {
    // Must pick the fragments the pattern was really built from. For adult and gambling those are
    // the lists of their own, not a keyword entry of the same name.
    const std::vector<std::string>* frags = nullptr;
    if (term.category == "adult") {
      frags = &t->list.adult;
    } else if (term.category == "gambling") {
      frags = &t->list.gambling;
    } else {
      frags = &t->list.keywords.at(term.category);
    }
    // With no fragments the group is empty and matches at the start of any label, so no pair can
    // rule a host out.
    if (frags->empty()) t->term_starts_known = false;
    for (const auto& f : *frags) {
      if (!fragmentStarts(f, starts)) t->term_starts_known = false;
    }
  }
  // A match may also begin with a non-ASCII character folded onto a letter.
  for (unsigned c = 0x80; c < 0x100; ++c) starts.anyAfter(c);

  // The index numbers new keys 0, 1, 2 and so on, so an id equal to the number of entries means a
  // new key, and the two grow in step. A host in several lists shares one entry that collects its
  // flags. Use the returned reference at once, as a later call may move the entries.
  auto suffix = [&](const std::string& h) -> SuffixEntry& {
    const int id = t->suffix_index.Insert(h);
    if (static_cast<std::size_t>(id) == t->suffix_entries.size()) t->suffix_entries.emplace_back();
    return t->suffix_entries[static_cast<std::size_t>(id)];
  };
  for (const auto& h : t->list.bypass) suffix(h).flags |= SuffixEntry::kBypass;
  for (const auto& h : t->list.vpn_domains) suffix(h).flags |= SuffixEntry::kVPN;
  for (const auto& h : t->list.exceptions) suffix(h).flags |= SuffixEntry::kException;
  for (const auto& h : t->list.essential_hosts) suffix(h).flags |= SuffixEntry::kEssential;
  for (const auto& [host, cat] : t->list_category) {
    auto pos = std::find(t->list_categories.begin(), t->list_categories.end(), cat);
    // Taken before the push, so for a new category it is already the position that category is
    // about to get.
    int idx = static_cast<int>(pos - t->list_categories.begin());
    if (pos == t->list_categories.end()) t->list_categories.push_back(cat);
    suffix(host).list_category = idx;
  }
  // Works like suffix above, with one entry per word: the same word can be a lure, a VPN word and
  // a brand at once.
  auto word = [&](const std::string& w) -> Tables::Word& {
    const int id = t->word_index.Insert(w);
    if (static_cast<std::size_t>(id) == t->words.size()) t->words.emplace_back();
    return t->words[static_cast<std::size_t>(id)];
  };
  for (const auto& w : t->list.lures) word(w).lure = true;
  for (const auto& w : t->list.vpn_brands) word(w).vpn = true;
  for (std::size_t j = 0; j < t->list.brands.size(); ++j) {
    Tables::Word& w = word(t->list.brands[j].key);
    // When two brands share a key, the first one in the list keeps the word.
    if (w.brand < 0) w.brand = static_cast<int>(j);
  }
  // A mask holds one bit per brand in kMaxBrandWords words, so masks are built only when every
  // brand has a bit.
  if (t->list.brands.size() <= kMaxBrandWords * 64) {
    for (std::size_t j = 0; j < t->list.brands.size(); ++j) {
      Tables::Word& w = word(t->brand_skeletons[j]);
      // Brands with equal skeletons share one mask, so a single word look-up yields all of them.
      // Brand 70 sets bit 6 of word 1.
      if (w.skeleton < 0) {
        w.skeleton = static_cast<int>(t->skeleton_masks.size());
        t->skeleton_masks.emplace_back();
      }
      BrandMask& m = t->skeleton_masks[static_cast<std::size_t>(w.skeleton)];
      m[j / 64] |= std::uint64_t{1} << (j % 64);
    }
  }
  for (const auto& h : t->list.youtube_hosts) t->youtube_index.Insert(h);
  for (const auto& [k, v] : t->list.safe_search) {
    // Keeps the targets in step with the index: the number of a host is also the position of its
    // target.
    if (static_cast<std::size_t>(t->safe_search_index.Insert(k)) == t->safe_search_targets.size()) {
      t->safe_search_targets.push_back(v);
    }
  }

  // Built ahead so that reasonFor can return a stored text on the query path instead of composing
  // one.
  for (const auto& cat : t->category_order) t->reasons.emplace(cat, CategoryReason(cat));
  for (const auto& cat : t->list_categories) t->reasons.emplace(cat, CategoryReason(cat));

  if (auto st = buildLookalike(*t); !st) return Fail(st.error());
  // 13. Local suffixes.
  (void)LocalSuffixes();
  return t;
}

namespace {
std::once_flag g_once;
std::atomic<const Tables*> g_tables{nullptr};
// Written only inside call_once and read only after it, which orders the two without a lock.
Error g_error;

void loadOnce() {
  auto t = BuildTables(EmbeddedRules());
  if (t) {
    // Ownership is given up on purpose: the tables live until the process ends, so references from
    // T stay valid. The release store pairs with the acquire loads, so a thread that sees the
    // pointer also sees the filled tables.
    g_tables.store(t->release(), std::memory_order_release);
  } else {
    g_error = t.error();
  }
}
}  // namespace

Status Load() {
  // A failed build counts as the one run. Later calls return the same error and do not try again.
  std::call_once(g_once, loadOnce);
  if (!g_tables.load(std::memory_order_acquire)) return Fail(g_error);
  return Ok();
}

void MustLoad() {
  if (auto st = Load(); !st) {
    std::fprintf(stderr, "rules: %s\n", st.error().message().c_str());
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // flushed first.
    std::fflush(stderr);
    std::_Exit(2);
  }
}

const Tables& T() {
  // After loading, a call costs one atomic load. The slow path needs no second null check, because
  // MustLoad returns only when the tables are there.
  if (const Tables* t = g_tables.load(std::memory_order_acquire)) [[likely]] {
    return *t;
  }
  MustLoad();
  return *g_tables.load(std::memory_order_acquire);
}

const std::string& Digest() { return T().digest; }
const std::string& RulesVersion() { return T().rules_version; }

}  // namespace vigrel::rules
