// One host, one profile, one verdict. Runs on every DNS query: table
// look-ups and precompiled patterns only, and nothing on the heap unless a
// verdict needs its texts.
#include <re2/re2.h>
#include <re2/set.h>

#include <optional>

#include "core/strings.h"
#include "core/findings.h"
#include "rules/hostname.h"
#include "rules/list.h"
#include "rules/list_index.h"
#include "rules/termset.h"

namespace vigrel::rules {
namespace {

// Held as std::string because modeOf and decide take category names in that form, so a query
// builds no temporary for them.
const std::string kVPNCategory{category::kVPN};
const std::string kPhishing = "phishing";
const std::string kAllowMode = "allow";

Verdict blocked(std::string_view category, std::string_view reason) {
  Verdict v;
  v.allow = false;
  v.category = category;
  v.reason = reason;
  return v;
}

// Null means the profile has no mode for category. Callers read that differently: decide leaves
// the host undecided, while the VPN test in ClassifyProfile still blocks.
const std::string* modeOf(const rules::Profile& p, const std::string& category) {
  auto it = p.modes.find(category);
  return it == p.modes.end() ? nullptr : &it->second;
}

// What the rule list says about h and every name above it, gathered in one
// walk: the flags of every matching entry, and the most specific curated
// list (a bare top-level label is never looked up for that).
struct Suffixes {
  std::uint8_t flags = 0;
  int list_category = -1;
};

// Drops one label from the left per round: "a.b.com" looks up "a.b.com", "b.com", then "com".
// Flags from all three are combined, but the first curated list found stays, so a list on "b.com"
// beats a wider one. h must already be normalised, since the index compares bytes.
Suffixes lookupSuffixes(const Tables& t, std::string_view h) {
  Suffixes out;
  std::size_t pos = 0;
  while (true) {
    std::string_view s = h.substr(pos);
    std::size_t dot = h.find('.', pos);
    if (int id = t.suffix_index.Find(s); id >= 0) {
      const SuffixEntry& e = t.suffix_entries[static_cast<std::size_t>(id)];
      out.flags |= e.flags;
      if (out.list_category < 0 && e.list_category >= 0 && dot != std::string_view::npos) {
        out.list_category = e.list_category;
      }
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

bool matchesProfileList(std::string_view h, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    HostName n(e);
    if (!n.view().empty() && matchesEntry(h, n.view())) return true;
  }
  return false;
}

// The profile's two lists for one host: through the index when it covers
// them, otherwise entry by entry (the block list only when asked).
class ProfileLists {
 public:
  // A non-null allow replaces the profile's own allow list, even when it is empty; the block list
  // is the profile's in both branches. Without a covering index the block list is not scanned
  // here, because many hosts get their verdict before inBlock is asked.
  ProfileLists(std::string_view h, const rules::Profile& p, const std::vector<std::string>* allow)
      : h_(h), p_(p) {
    if (p.lists && p.lists->Covers(p)) {
      const ListIndex::Hits hits = p.lists->Match(h, p);
      allow_ = allow ? matchesProfileList(h, *allow) : hits.allow;
      block_ = hits.block ? 1 : 0;
    } else {
      allow_ = matchesProfileList(h, allow ? *allow : p.allow);
    }
  }
  bool inAllow() const { return allow_; }
  bool inBlock() {
    // The scan normalises each entry again, so its answer is kept: -1 turns into 0 or 1 and later
    // calls reuse it.
    if (block_ < 0) block_ = matchesProfileList(h_, p_.block) ? 1 : 0;
    return block_ == 1;
  }

 private:
  std::string_view h_;
  const rules::Profile& p_;
  bool allow_ = false;
  int block_ = -1;  // not yet known
};

Found vpnVerdictWith(std::string_view h, const Suffixes& sfx, const LabelScan& scan) {
  if ((sfx.flags & SuffixEntry::kVPN) || scan.vpn_word) return {vpnBlock(h), true};
  return {};
}

// The result may point into scratch, so it holds only until the next call with the same scratch.
// BuildTables fills reasons for the listed categories; the fallback serves other names, such as a
// known category outside them.
std::string_view reasonFor(const Tables& t, std::string_view category, std::string& scratch) {
  if (auto it = t.reasons.find(category); it != t.reasons.end()) return it->second;
  scratch = CategoryReason(category);
  return scratch;
}

// Records a flag unless an earlier one is already held.
void holdFlag(std::optional<Verdict>& pending, Decision&& d) {
  // The first flag stays, which gives earlier tests priority over later ones. A block needs no
  // such holding, as ClassifyProfile returns it at once.
  if (!pending) pending = std::move(d.verdict);
}

}  // namespace

// The three substrings choose only the reason text; the category is VPN either way. They are lower
// case, so h must be normalised first.
Verdict vpnBlock(std::string_view h) {
  if (h.find("torproject") != std::string_view::npos || h.find("onion") != std::string_view::npos ||
      h.find("tor2web") != std::string_view::npos) {
    return blocked(kVPNCategory, kReasonTor);
  }
  return blocked(kVPNCategory, kReasonVPN);
}

Found vpnVerdict(std::string_view h) { return vpnVerdict(T(), h); }
Found vpnVerdict(const Tables& t, std::string_view h) {
  LabelScan scan;
  ScanLabels(t, h, scan);
  return vpnVerdictWith(h, lookupSuffixes(t, h), scan);
}

// An undecided result sends the caller on to its next test. That is the outcome for a missing
// mode, for "allow" and for any unknown mode text. A flag is decided too, but the caller holds it
// in case a later test blocks.
Decision decide(const Category& category, WallTime now, std::string_view reason, const rules::Profile& profile) {
  const std::string* mode = modeOf(profile, category);
  if (!mode) return {};
  if (*mode == "block") return {blocked(category, reason), true};
  if (*mode == "flag") {
    Verdict v;
    v.flag = true;
    v.category = category;
    v.reason = reason;
    return {std::move(v), true};
  }
  if (*mode == "schedule") {
    // A shared empty list lets both arms of the choice below be references, so the profile's
    // windows are not copied on a query.
    static const std::vector<Window> kNone;
    auto it = profile.windows.find(category);
    // Inside a window the category is open and stays undecided; outside, it is blocked with the
    // schedule reason in place of the caller's.
    if (InWindows(it == profile.windows.end() ? kNone : it->second, now)) return {};
    return {blocked(category, kReasonSchedule), true};
  }
  return {};
}

Verdict ClassifyProfile(std::string_view host, WallTime now, std::string_view known, const rules::Profile& profile) {
  return ClassifyProfile(T(), host, now, known, profile);
}

Verdict ClassifyProfile(std::string_view host, WallTime now, std::string_view known, const rules::Profile& profile,
                        const std::vector<std::string>& allow) {
  return ClassifyProfile(T(), host, now, known, profile, &allow);
}

// The order of the tests is the policy. The allow list comes before bypass, VPN and the custom
// block list; those come before allowlist-only mode and the exceptions; category evidence comes
// last. In that last part a block returns at once, while a flag waits in pending until no later
// test has blocked.
Verdict ClassifyProfile(const Tables& t, std::string_view host, WallTime now, std::string_view known,
                        const rules::Profile& profile, const std::vector<std::string>* allow) {
  HostName name(host);
  const std::string_view h = name.view();
  // Single labels and local or reverse-lookup names leave before any list is read, for example
  // "printer", "printer.local" and "1.0.0.10.in-addr.arpa". Allowlist-only mode therefore does not
  // cut them off.
  if (h.empty() || h.find('.') == std::string_view::npos || HasSuffix(h, ".local") || HasSuffix(h, ".arpa")) {
    return AllowVerdict;
  }
  // Stands before the allow list and reads no mode, so no profile setting can lift it. The
  // unchecked find relies on the "csam" entry in CategoryReasons.
  if (known == "csam") return blocked("csam", CategoryReasons().find("csam")->second);
  // A default WallTime stands for the present; Classify passes it that way.
  if (now == WallTime{}) now = SystemClock().Now();

  ProfileLists lists(h, profile, allow);
  if (lists.inAllow()) return AllowVerdict;

  const Suffixes sfx = lookupSuffixes(t, h);
  // No mode is consulted here: of the profile's settings, only the allow list above can let a
  // bypass host through.
  if (sfx.flags & SuffixEntry::kBypass) return blocked(category::kBypass, kReasonBypass);

  LabelScan scan;
  ScanLabels(t, h, scan);
  // Only an explicit "allow" lets a VPN service through; the mode is looked
  // up only for hosts the test would block.
  if (Found f = vpnVerdictWith(h, sfx, scan); f.found) {
    const std::string* vpn_mode = modeOf(profile, kVPNCategory);
    // An explicit "allow" only skips this block. The host still has to pass the tests below.
    if (!vpn_mode || *vpn_mode != kAllowMode) return std::move(f.verdict);
  }

  if (lists.inBlock()) return blocked("custom", kReasonCustom);

  // Hosts on the allow list have already returned, so only essentials get past this point, and
  // they still face the category tests.
  if (profile.allowlist_only && !(sfx.flags & SuffixEntry::kEssential)) {
    return blocked("notallowed", kReasonNotAllowed);
  }

  // An exception skips the phishing, known, curated list and term tests, but not the bypass, VPN
  // and custom checks already made.
  if (sfx.flags & SuffixEntry::kException) return AllowVerdict;

  std::optional<Verdict> pending;
  std::string scratch;

  // Without a phishing mode decide could not act on the findings, so the look-alike work is
  // skipped as well.
  if (const std::string* m = modeOf(profile, kPhishing); m && *m != kAllowMode) {
    // Some label starts with "xn--"; only the first such label is ever decided on.
    if (HasPrefix(h, "xn--") || h.find(".xn--") != std::string_view::npos) {
      Decision d = decide(kPhishing, now, kReasonPunycode, profile);
      if (d.decided) {
        if (!d.verdict.allow) return std::move(d.verdict);
        holdFlag(pending, std::move(d));
      }
    }
    // An address has no brand name to imitate. Returning here also ends the tests that follow.
    if (IsIPLiteral(h)) return AllowVerdict;
    // Reuses the label scan made for the VPN test, so the host is scanned once.
    if (Imitation im = Impersonation(t, h, scan); im.found) {
      std::string reason = im.lookalike ? LookalikeReason(im.brand) : ImitatesReason(im.brand);
      Decision d = decide(kPhishing, now, reason, profile);
      if (d.decided) {
        if (!d.verdict.allow) return std::move(d.verdict);
        holdFlag(pending, std::move(d));
      }
    }
  }

  if (!known.empty()) {
    const std::string category(known);
    Decision d = decide(category, now, reasonFor(t, category, scratch), profile);
    if (d.decided) {
      if (!d.verdict.allow) return std::move(d.verdict);
      holdFlag(pending, std::move(d));
    }
  }

  // An index into list_categories, set by lookupSuffixes; -1 means that no curated list names the
  // host.
  if (sfx.list_category >= 0) {
    const Category& category = t.list_categories[static_cast<std::size_t>(sfx.list_category)];
    Decision d = decide(category, now, reasonFor(t, category, scratch), profile);
    if (d.decided) {
      if (!d.verdict.allow) return std::move(d.verdict);
      holdFlag(pending, std::move(d));
    }
  }

  const re2::StringPiece text(h.data(), h.size());
  // Terms are tested in three stages, cheapest first: a bitmap of possible starts, one combined
  // pattern set, then each pattern. The first two may only rule terms out; the category comes from
  // the last.
  bool try_terms = !t.terms.empty();
  if (try_terms && t.term_starts_known) {
    // A term matches only from the start of a label (after "." or "-").
    try_terms = false;
    for (std::size_t i = 0; i < h.size() && !try_terms; ++i) {
      if (i != 0 && h[i - 1] != '.' && h[i - 1] != '-') continue;
      const unsigned a = static_cast<unsigned char>(h[i]);
      // The final byte has no successor to form a pair with, so term_ends answers for it.
      if (i + 1 == h.size()) {
        try_terms = t.term_ends[a];
      } else {
        // For "my-bet.com" the start at "be" gives 98 * 256 + 101 = 25189, which is bit 37 of word
        // 393.
        const unsigned pair = (a << 8) | static_cast<unsigned char>(h[i + 1]);
        try_terms = (t.term_bigrams[pair / 64] >> (pair % 64)) & 1;
      }
    }
  }
  if (try_terms && t.any_term) {
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    bool any = t.any_term->set.Match(text, nullptr, &info);
    // A set that could not decide (out of memory) falls back to the patterns one by one.
    try_terms = any || info.kind != re2::RE2::Set::kNoError;
  }
  if (try_terms) {
    // Terms stand in category order, which settles which block returns first and which flag is
    // held. An undecided category does not end the loop, as a later one may still block.
    for (const auto& term : t.terms) {
      if (!re2::RE2::PartialMatch(text, *term.pattern)) continue;
      Decision d = decide(term.category, now, reasonFor(t, term.category, scratch), profile);
      if (d.decided) {
        if (!d.verdict.allow) return std::move(d.verdict);
        holdFlag(pending, std::move(d));
      }
    }
  }

  if (pending) return std::move(*pending);
  return AllowVerdict;
}

Verdict Classify(std::string_view host, const Settings& settings) {
  return ClassifyProfile(host, WallTime{}, "", settings.Profile(""));
}

// An empty host is not local, a single label is. Search domains without a dot are skipped: "com"
// would otherwise make every .com host local.
bool IsLocal(std::string_view host, const std::vector<std::string>& search_domains) {
  HostName name(host);
  const std::string_view h = name.view();
  if (h.empty()) return false;
  if (h.find('.') == std::string_view::npos) return true;
  for (const auto& s : LocalSuffixes()) {
    if (matchesEntry(h, s)) return true;
  }
  for (const auto& d : search_domains) {
    HostName n(d);
    if (n.view().find('.') != std::string_view::npos && matchesEntry(h, n.view())) return true;
  }
  return false;
}

std::string ServiceDomain(std::string_view host) {
  HostName name(host);
  std::string_view h = name.view();
  const Tables& t = T();
  std::string_view widest;
  std::size_t pos = 0;
  while (true) {
    std::string_view s = h.substr(pos);
    if (int id = t.suffix_index.Find(s); id >= 0) {
      // Each hit overwrites the last, and the names get shorter, so the widest flagged suffix
      // wins.
      if (t.suffix_entries[static_cast<std::size_t>(id)].flags & (SuffixEntry::kBypass | SuffixEntry::kVPN)) widest = s;
    }
    std::size_t dot = h.find('.', pos);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (!widest.empty()) return std::string(widest);
  std::size_t last = h.rfind('.');
  // With no flagged suffix the last two labels are returned: "a.b.example.com" gives
  // "example.com". The test for 0 keeps last - 1 from wrapping round.
  if (last == std::string_view::npos || last == 0) return std::string(h);
  std::size_t prev = h.rfind('.', last - 1);
  return std::string(prev == std::string_view::npos ? h : h.substr(prev + 1));
}

bool IsEssential(std::string_view host) {
  HostName name(host);
  return lookupSuffixes(T(), name.view()).flags & SuffixEntry::kEssential;
}

}  // namespace vigrel::rules
