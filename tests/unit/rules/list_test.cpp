// The embedded rule list: its shape, its digest, and the tables built from it.
#include <re2/re2.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/build.h"
#include "helpers.h"

namespace vigrel::rules {
namespace {

using testing::Fixture;

// The tests check the shipped list through List() and the tables through T(), then use BuildTables
// on edited, broken or fixture text to see how tables are made and refused. Later tests take the
// helpers one at a time: normalizing, patterns, reasons and the flat index. Exact counts are
// pinned, so a change to the rule data has to be matched here. This reader opens the file in
// binary mode, since the digest covers exact bytes, and a file that cannot be opened reads as
// empty text.
std::string readSourceFile(const char* rel) {
  std::ifstream f(std::string(VIGREL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(RuleList, EmbeddedListHasTheShippedShape) {
  // Stops here if loading fails, because everything after it reads the loaded list.
  ASSERT_TRUE(Load());
  const RuleList& l = List();
  EXPECT_EQ(l.brands.size(), 168u);
  std::set<std::string> keys;
  int lure = 0;
  for (const auto& b : l.brands) {
    EXPECT_GE(b.key.size(), 3u) << b.key;
    // Keys of plain letters and digits hold no character with a special meaning in a pattern,
    // which matters because BrandDomainPattern builds one from each key.
    EXPECT_TRUE(RE2::FullMatch(b.key, "[a-z0-9]+")) << b.key;
    EXPECT_TRUE(keys.insert(b.key).second) << "duplicate brand " << b.key;
    EXPECT_FALSE(b.name.empty()) << b.key;
    EXPECT_FALSE(b.domains.empty()) << b.key;
    lure += b.lure;
  }
  EXPECT_EQ(lure, 52);
  EXPECT_EQ(l.adult.size(), 10u);
  EXPECT_EQ(l.gambling.size(), 10u);
  EXPECT_EQ(l.bypass.size(), 36u);
  EXPECT_EQ(l.vpn_brands.size(), 45u);
  EXPECT_EQ(l.vpn_domains.size(), 81u);
  EXPECT_EQ(l.safe_search.size(), 11u);
  EXPECT_EQ(l.exceptions.size(), 0u);
  EXPECT_EQ(l.lures.size(), 86u);
  EXPECT_EQ(l.lookalike_pairs.size(), 4u);
  EXPECT_EQ(l.lookalike_chars.size(), 10u);
  EXPECT_EQ(l.youtube_hosts.size(), 6u);
  EXPECT_FALSE(l.youtube_moderate.empty());
  EXPECT_FALSE(l.youtube_strict.empty());
  EXPECT_EQ(l.essential_hosts.size(), 33u);
  EXPECT_EQ(l.starter.size(), 24u);
  EXPECT_EQ(l.keywords.size(), 2u);
  EXPECT_EQ(l.keywords.at("nudify").size(), 8u);
  EXPECT_EQ(l.keywords.at("anonchat").size(), 6u);

  const std::vector<Category> order = {"phishing", "malware", "stalkerware", "cryptomining", "newdomain",
                                       "nudify",   "anonchat", "adult",      "gambling",     "drugs",
                                       "weapons",  "extremism", "piracy",    "social",       "gaming",
                                       "ads"};
  // Compared as sequences, so a category that moves fails as surely as one that is missing.
  EXPECT_EQ(l.categories, order);
  EXPECT_EQ(T().category_order, order);

  const std::map<Category, std::size_t> lists = {{"nudify", 32}, {"anonchat", 48}, {"social", 48},
                                                 {"gaming", 60}, {"weapons", 19},  {"extremism", 11},
                                                 {"piracy", 36}, {"drugs", 13}};
  ASSERT_EQ(l.lists.size(), lists.size()) << "the \"about\" text is not a list";
  std::size_t total = 0;
  for (const auto& [cat, n] : lists) {
    EXPECT_EQ(l.lists.at(cat).size(), n) << cat;
    total += n;
  }
  // The table is keyed by host. A host on two lists would add two to the total, 267 here, but only
  // one entry to the table.
  EXPECT_EQ(T().list_category.size(), total) << "every curated host is in one list only";
  EXPECT_FALSE(T().list_category.contains("about"));

  EXPECT_EQ(T().pair_keys, (std::vector<std::string>{"cl", "nn", "rn", "vv"}));
  // Skeletons line up with brands by position, so entry 0 belongs to the first brand.
  ASSERT_EQ(T().brand_skeletons.size(), l.brands.size());
  EXPECT_EQ(T().brand_skeletons[0], "paypal");
  std::vector<Category> term_order;
  for (const auto& term : T().terms) term_order.push_back(term.category);
  // Keyword categories and the adult and gambling lists share one sequence, which follows the
  // category order above.
  EXPECT_EQ(term_order, (std::vector<Category>{"nudify", "anonchat", "adult", "gambling"}));
}

// Mode of each preset, by category, as the presets are meant to be.
TEST(RuleList, PresetsCarryTheirModesAndWindows) {
  // One row holds the categories that have the same modes in all five presets. The rows name 16
  // different categories, so together with the size check below they leave no preset entry
  // unchecked.
  struct Row {
    std::vector<Category> cats;
    std::array<const char*, 5> modes;  // under9, 9to12, 13to15, 16to17, adult
  };
  const std::vector<Row> rows = {
      {{"phishing", "malware", "stalkerware", "cryptomining", "nudify"},
       {"block", "block", "block", "block", "block"}},
      {{"newdomain"}, {"block", "block", "block", "flag", "flag"}},
      {{"anonchat"}, {"block", "block", "block", "block", "allow"}},
      {{"adult", "gambling", "extremism", "piracy"}, {"block", "block", "block", "block", "block"}},
      {{"drugs", "weapons"}, {"block", "block", "block", "block", "allow"}},
      {{"social"}, {"block", "block", "schedule", "allow", "allow"}},
      {{"gaming"}, {"block", "schedule", "schedule", "allow", "allow"}},
      {{"ads"}, {"block", "block", "block", "allow", "allow"}},
  };
  // Same order as the columns of Row::modes. The index i picks both the preset and its column, and
  // i == 0 means under9.
  const std::array<const char*, 5> keys = {"under9", "9to12", "13to15", "16to17", "adult"};
  const auto& presets = List().presets;
  ASSERT_EQ(presets.size(), 5u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Preset& p = presets.at(keys[i]);
    EXPECT_EQ(p.modes.size(), 16u) << keys[i];
    EXPECT_FALSE(p.modes.contains("vpn")) << keys[i];
    EXPECT_TRUE(p.safe_search) << keys[i];
    EXPECT_EQ(p.allowlist_only, i == 0) << keys[i];
    for (const auto& row : rows) {
      for (const auto& c : row.cats) EXPECT_EQ(p.modes.at(c), row.modes[i]) << keys[i] << " " << c;
    }
  }
  EXPECT_EQ(presets.at("under9").youtube, "approved");
  EXPECT_EQ(presets.at("9to12").youtube, "strict");
  EXPECT_EQ(presets.at("13to15").youtube, "strict");
  EXPECT_EQ(presets.at("16to17").youtube, "moderate");
  EXPECT_EQ(presets.at("adult").youtube, "off");

  // Flattens windows into one line, for example days 1 to 5 from 16:00 to 19:00 become "12345
  // 16:00-19:00;". The order of days and of windows therefore counts.
  auto text = [](const std::vector<Window>& ws) {
    std::string s;
    for (const auto& w : ws) {
      for (int d : w.days) s += std::to_string(d);
      s += " " + w.from + "-" + w.to + ";";
    }
    return s;
  };
  EXPECT_EQ(text(presets.at("9to12").windows.at("gaming")), "12345 16:00-19:00;06 09:00-19:00;");
  EXPECT_EQ(text(presets.at("13to15").windows.at("social")), "12345 15:30-21:00;06 08:00-21:30;");
  EXPECT_EQ(text(presets.at("13to15").windows.at("gaming")), "12345 15:30-20:30;06 08:00-21:30;");
  // With the lookups above, these sizes show that windows exist just where a preset's mode is
  // "schedule": gaming for 9to12, social and gaming for 13to15.
  EXPECT_EQ(presets.at("9to12").windows.size(), 1u);
  EXPECT_EQ(presets.at("13to15").windows.size(), 2u);
  for (const char* k : {"under9", "16to17", "adult"}) EXPECT_TRUE(presets.at(k).windows.empty()) << k;
}

TEST(RuleList, DigestIsTheSHA256OfTheEmbeddedBytes) {
  const std::string file = readSourceFile("data/rules.json");
  // The digest checks below hash the file, so they say something about the embedded list only if
  // both hold the same bytes.
  ASSERT_EQ(EmbeddedRules(), file);
  // The well-known SHA-256 result for "abc" fixes the algorithm and the lower-case hex form
  // without relying on the rule file.
  EXPECT_EQ(DigestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest(), DigestOf(file));
  EXPECT_EQ(Digest().size(), 64u);
  EXPECT_EQ(RulesVersion().size(), 12u);
  // The version is the first 12 of the digest's 64 hex digits, so it changes along with the list's
  // bytes.
  EXPECT_EQ(Digest().substr(0, 12), RulesVersion());

  // One more space changes the version.
  std::string edited = file;
  // White space after the first byte leaves the JSON's meaning as it was. The new digest therefore
  // shows that the bytes are hashed, not the decoded content.
  edited.insert(1, " ");
  auto t = BuildTables(edited);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE((*t)->digest, Digest());
  EXPECT_NE((*t)->rules_version, RulesVersion());
}

TEST(RuleList, BrokenListsFailWithTheDecoderText) {
  struct Case {
    std::string doc;
    // An empty text is found in any message, so the first case asks only that building fails.
    std::string want;  // part of the message
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"{\"brands\": 3}", "brands"},
      {"{\"brands\": [{\"key\": 5}]}", "key"},
      {"{\"adult\": [\"(\"]}", "missing )"},
      {"{\"keywords\": {\"nudify\": [\"[z-a]\"]}}", "invalid character class range"},
      {"{\"presets\": {\"adult\": {\"windows\": {\"social\": [{\"days\": [1.5]}]}}}}", "days"},
      {"[1, 2]", "cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    auto t = BuildTables(c.doc);
    // Patterns are compiled while the tables are built, so a bad expression such as "(" fails here
    // and not at the first lookup.
    ASSERT_FALSE(t) << c.doc;
    EXPECT_NE(t.error().message().find(c.want), std::string::npos) << c.doc << " -> " << t.error().message();
  }
}

TEST(RuleList, ListsSkipWhatIsNotAListOfTexts) {
  const Tables& t = Fixture();
  // Two social hosts, two piracy hosts and one nudify host make 5.
  EXPECT_EQ(t.list_category.size(), 5u);  // 7 and the "about" text produce nothing
  // Hosts are stored as written: sub.mixed.example is a social entry, yet its parent keeps its own
  // category.
  EXPECT_EQ(t.list_category.at("mixed.example"), "piracy");
  // Keyword entries named adult or gambling give way to the lists of those names.
  ASSERT_TRUE(t.term_patterns.contains("adult"));
  EXPECT_TRUE(RE2::PartialMatch("porn.example", *t.term_patterns.at("adult")));
  EXPECT_FALSE(RE2::PartialMatch("ignored-by-adult-list.example", *t.term_patterns.at("adult")));
}

// White space goes before the dot: in " Mail.Host.EXAMPLE. " the dot is last only once the space
// after it is gone. Just one dot is dropped, so "a.example.." keeps one.
TEST(Normalize, TrimsLowersAndDropsOneDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Mail.Host.EXAMPLE. ", "mail.host.example"},
      {"a.example..", "a.example."},
      {"", ""},
      {".", ""},
      {"\t\nHOST\r\n", "host"},
      {"\xC2\xA0Host.Example\xE2\x80\x83", "host.example"},   // no-break and em spaces
      {"\xE2\x84\xAA" "ELVIN.example", "kelvin.example"},       // Kelvin sign lowers to k
      {"\xC3\x89T\xC3\x89.example.", "\xC3\xA9t\xC3\xA9.example"},
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                         // invalid byte reads as U+FFFD
      {std::string(300, 'A') + ".", std::string(300, 'a')},     // longer than the inline buffer
      {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`az{~", "@abcdefghijklmnopqrstuvwxyz[`az{~"},
      {"ABCDEFGH\xC3\x89", "abcdefgh\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << in;
}

// A label start here also means the place after a hyphen, so "my-porn" matches and "sporn" does
// not. Text may follow "porn", but "sex" needs a dot, a hyphen or the end after it, which rules
// out "sexton".
TEST(TermPatterns, MatchAFragmentAtALabelStart) {
  const RE2& adult = *T().term_patterns.at("adult");
  for (const char* h : {"porn.example", "my-porn.example", "x.PORNsite.example", "sex.example", "free-sex"}) {
    EXPECT_TRUE(RE2::PartialMatch(h, adult)) << h;
  }
  for (const char* h : {"sporn.example", "sexton.example", "essex.example"}) {
    EXPECT_FALSE(RE2::PartialMatch(h, adult)) << h;
  }
}

TEST(BrandDomainPatterns, MatchTheKeyBeforeACommonOrCountryEnding) {
  const RE2 paypal(BrandDomainPattern("paypal"));
  // A pattern that failed to compile matches nothing, and the second loop would then pass for the
  // wrong reason.
  ASSERT_TRUE(paypal.ok());
  for (const char* h : {"paypal.com", "paypal.net", "paypal.org", "paypal.de", "www.paypal.fr", "paypal.co.uk",
                        "a.b.paypal.com.au"}) {
    EXPECT_TRUE(RE2::PartialMatch(h, paypal)) << h;
  }
  for (const char* h : {"paypalx.com", "mypaypal.com", "paypal.evil.com", "paypal.shop", "paypal.comx",
                        "paypal.co.ukx", "paypal-com.de"}) {
    EXPECT_FALSE(RE2::PartialMatch(h, paypal)) << h;
  }
}

// Ownership is decided without running the patterns; the direct test must
// say what every brand's pattern says.
TEST(BrandDomainPatterns, DirectTestAgreesWithThePatterns) {
  const auto& brands = List().brands;
  // Real endings are mixed with near misses, such as one or three letters where a country code has
  // two, a digit inside "com", and upper case.
  const std::vector<std::string> tails = {"com", "net", "org", "de", "co.uk", "com.au", "co", "uk.com", "shop",
                                          "com.a", "com.abc", "c0m", "COM", "co.u", "x.co.uk", "co.jp.example"};
  const std::vector<std::string> heads = {"", "www.", "a.b.", "x", "x-", ".", "my."};
  std::size_t matched = 0;
  for (std::size_t j = 0; j < brands.size(); ++j) {
    const std::string& k = brands[j].key;
    const RE2 re(BrandDomainPattern(k));
    for (const auto& head : heads) {
      for (const auto& tail : tails) {
        for (const std::string& host : {head + k + "." + tail, head + k + "s." + tail, head + k + tail,
                                        head + k + ".x." + tail, head + tail}) {
          // The pattern is the reference and the direct test has to follow it, so a change to
          // either one must be made in both.
          const bool want = RE2::PartialMatch(host, re);
          ASSERT_EQ(BrandDomainMatch(k, host), want) << k << " " << host;
          matched += want;
        }
      }
    }
  }
  // Agreement would mean little if neither side ever matched, so the hosts must give more than 20
  // matches per brand on average.
  EXPECT_GT(matched, brands.size() * 20);
}

TEST(LocalSuffixes, AreTheThirtyThreePrivateEndings) {
  const auto& s = LocalSuffixes();
  // Stops on a wrong size, since the checks below index up to 32.
  ASSERT_EQ(s.size(), 33u);
  EXPECT_EQ(s[0], "local");
  EXPECT_EQ(s[3], "home.arpa");
  EXPECT_EQ(s[16], "b.e.f.ip6.arpa");
  EXPECT_EQ(s[17], "16.172.in-addr.arpa");
  EXPECT_EQ(s[32], "31.172.in-addr.arpa");
}

TEST(CategoryReason, FixedRowsThenTheGenericSentence) {
  EXPECT_EQ(CategoryReason("phishing"), "This site is a known scam or phishing site.");
  EXPECT_EQ(CategoryReason("csam"),
            "This address is on the Internet Watch Foundation list of child sexual abuse material.");
  // A category without a fixed row has its id put into the generic sentence, and adult is one of
  // these.
  EXPECT_EQ(CategoryReason("social"), "This site is in the social category.");
  EXPECT_EQ(CategoryReason("adult"), "This site is in the adult category.");
}

}  // namespace
}  // namespace vigrel::rules

namespace vigrel::rules {
namespace {

TEST(FlatIndex, FindsWhatWasInsertedAtEveryLength) {
  FlatIndex idx;
  std::vector<std::string> keys;
  // Running through every length from 0 to 40 catches a comparison that skips or overruns bytes at
  // some key size.
  for (std::size_t len = 0; len <= 40; ++len) {
    for (char c : std::string("ab")) {
      std::string k(len, 'x');
      if (len) k[len / 2] = c;  // keys that differ in one middle byte only
      keys.push_back(k);
    }
  }
  std::vector<int> ids;
  for (const auto& k : keys) ids.push_back(idx.Insert(k));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(idx.Find(keys[i]), ids[i]) << keys[i];
    EXPECT_EQ(idx.Insert(keys[i]), ids[i]) << "no second number for " << keys[i];
  }
  EXPECT_EQ(idx.Find(std::string(41, 'x')), -1);
  // Has the length of the stored "xax" and "xbx" but other bytes, so a match on length alone would
  // show up.
  EXPECT_EQ(idx.Find("xxc"), -1);
  // 41 lengths with two keys each make 82 insertions. At length 0 there is no byte to vary, so
  // both are the empty key and share one number.
  EXPECT_EQ(idx.size(), 81u);  // the empty key once
}

}  // namespace
}  // namespace vigrel::rules
