// Brand imitation: whole-label use of a key, look-alike spellings, and the
// brands' own domains.
#include <random>

#include "helpers.h"

namespace vigrel::rules {
namespace {

TEST(Skeleton, PairsFirstInByteOrderThenCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"paypa1", "paypal"},
      {"rnicrosoft", "mlcrosoft"},
      {"citi", "cltl"},
      {"PAYPA1", "paypal"},
      {"vvallet", "wallet"},
      {"clown", "down"},
      {"rnn", "rm"},     // "nn" is replaced before "rn" is looked for
      {"c1ean", "clean"}, // characters come after pairs: "c1" never becomes "d"
      {"0123456789", "ol2easbtbg"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Skeleton(in), want) << in;
}

TEST(OneEdit, OneInsertDeleteSubstitutionOrTransposition) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", false}, {"abc", "abd", true},   {"abc", "ab", true},   {"ab", "abc", true},
      {"abc", "acb", true},  {"abc", "cab", false},  {"abc", "bac", true},  {"abc", "a", false},
      {"", "a", true},       {"abcd", "abdc", true}, {"abcd", "badc", false}, {"xbc", "abd", false},
      {"microsoft", "micrsoft", true}, {"microsoft", "microsfot", true}, {"microsoft", "micorsfot", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OneEdit(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(OneEdit(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(Impersonation, ShippedBrands) {
  struct Case {
    std::string host;
    std::string brand;  // empty: not found
    bool lookalike;
  };
  const std::vector<Case> cases = {
      // The brand's own domains and its key under a common or country ending.
      {"paypal.com", "", false},
      {"www.paypal.com", "", false},
      {"paypal.me", "", false},
      {"paypal.co.uk", "", false},
      {"paypal.com.au", "", false},
      {"paypal.de", "", false},
      {"paypal-community.com", "", false},
      // The key as a label of someone else's domain.
      {"paypal.shop.example", "PayPal", false},
      {"paypal-help.example", "PayPal", false},
      {"secure.paypal.evil.example", "PayPal", false},
      // Look-alike spellings.
      {"paypa1.example", "PayPal", true},
      {"paypai.example", "PayPal", true},
      {"rnicrosoft.example", "Microsoft", true},
      {"netfiix.example", "Netflix", true},
      {"paypa1secure.example", "PayPal", true},
      {"mypaypal.example", "", false},
      // One edit counts for long keys, next to a lure word only.
      {"micrsoft-login.example", "Microsoft", true},
      {"microsfot-login.example", "Microsoft", true},
      {"microsfot.example", "", false},
      {"microsofts-login.example", "", false},
      // Short keys match only as whole labels.
      {"ebay.example", "eBay", false},
      {"ebey.example", "", false},
      {"ebay.co.uk", "", false},
      // Lure-marked brands count only next to a lure word.
      {"visa.example", "", false},
      {"visa-verify.example", "Visa", false},
      {"target.example", "", false},
      {"target-refund.example", "Target", false},
      {"citi.example", "", false},
      {"citi-login.example", "Citi", false},
      {"citi.com", "", false},
      {"login.citi.com", "", false},
      // Real sites: a brand's own top-level domain and its pages on a
      // hosting domain; universities' names as tenants of school services.
      {"blog.google", "", false},
      {"about.google", "", false},
      {"google.github.io", "", false},
      {"evil.github.io", "", false},
      {"google.evil.github.io", "Google", false},
      {"harvard.zoom.us", "", false},
      {"stanford.box.com", "", false},
      {"harvard-login.example", "Harvard University", false},
      // The first brand in list order decides, whatever the label order.
      {"microsoft-paypal.example", "PayPal", false},
      {"rnicrosoft.paypal.example", "PayPal", false},
      {"paypal.microsoft.com", "PayPal", false},
  };
  for (const auto& c : cases) {
    Imitation im = Impersonation(c.host);
    EXPECT_EQ(std::string(im.brand), c.brand) << c.host;
    EXPECT_EQ(im.found, !c.brand.empty()) << c.host;
    if (im.found) {
      EXPECT_EQ(im.lookalike, c.lookalike) << c.host;
    }
    Imitation ref = ImpersonationReference(c.host);
    EXPECT_EQ(std::string(ref.brand), c.brand) << "reference: " << c.host;
  }
}

// The query-path search must agree with the brand-by-brand walk on hosts
// built the way scam addresses are: brand keys with swapped, dropped,
// doubled or look-alike characters, next to lure words and endings.
TEST(Impersonation, FastSearchAgreesWithTheBrandWalk) {
  const auto& brands = List().brands;
  const auto& lures = List().lures;
  const std::vector<std::string> endings = {"example", "com", "co.uk", "com.au", "de", "net", "shop"};
  const std::string swaps = "0134567891ilmnrvwcdeos";
  std::mt19937 rng(20240601);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto mutate = [&](std::string k) {
    switch (pick(8)) {
      case 0: if (!k.empty()) k[pick(k.size())] = swaps[pick(swaps.size())]; break;
      case 1: if (!k.empty()) k.erase(pick(k.size()), 1); break;
      case 2: k.insert(pick(k.size() + 1), 1, swaps[pick(swaps.size())]); break;
      case 3: if (k.size() > 1) { std::size_t i = pick(k.size() - 1); std::swap(k[i], k[i + 1]); } break;
      case 4: k += "s"; break;
      case 5: { auto p = k.find('m'); if (p != std::string::npos) k.replace(p, 1, "rn"); } break;
      case 6: { auto p = k.find('d'); if (p != std::string::npos) k.replace(p, 1, "cl"); } break;
      default: break;
    }
    return k;
  };
  int found = 0;
  for (int i = 0; i < 10000; ++i) {
    std::vector<std::string> parts;
    const int n = 1 + static_cast<int>(pick(3));
    for (int j = 0; j < n; ++j) {
      switch (pick(4)) {
        case 0: parts.push_back(lures[pick(lures.size())]); break;
        case 1: parts.push_back(brands[pick(brands.size())].key); break;
        default: parts.push_back(mutate(brands[pick(brands.size())].key)); break;
      }
    }
    std::string host;
    for (std::size_t j = 0; j < parts.size(); ++j) host += (j ? (pick(2) ? "-" : ".") : "") + parts[j];
    if (pick(4) == 0) {
      const Brand& b = brands[pick(brands.size())];
      host += "." + b.domains[pick(b.domains.size())];
    } else {
      host += "." + endings[pick(endings.size())];
    }
    Imitation fast = Impersonation(host);
    Imitation ref = ImpersonationReference(host);
    ASSERT_EQ(fast.found, ref.found) << host;
    ASSERT_EQ(fast.brand, ref.brand) << host;
    ASSERT_EQ(fast.lookalike, ref.lookalike) << host;
    found += fast.found;
  }
  EXPECT_GT(found, 2000) << "the generator should mostly make imitations";
}

TEST(OwnsBrand, ListedDomainsAndCountryEndings) {
  ASSERT_EQ(List().brands[1].key, "microsoft");
  EXPECT_TRUE(ownsBrand(1, "login.live.com"));
  EXPECT_TRUE(ownsBrand(1, "microsoft.co.jp"));
  EXPECT_FALSE(ownsBrand(1, "microsoft.support"));
  EXPECT_FALSE(ownsBrand(1, "notlive.com"));
}

}  // namespace
}  // namespace vigrel::rules
