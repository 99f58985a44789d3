// The suffix index of a profile's lists must give exactly the verdicts of
// matching the lists entry by entry.
#include <random>

#include "helpers.h"
#include "rules/list_index.h"

namespace vigrel::rules {
namespace {

using testing::Fixture;

const WallTime kNow = FromUnixMillis(1'700'000'000'000);

// Entries in the forms people and policies write them: mixed case, a
// trailing dot, white space, empty, a leading dot, doubled dots, non-ASCII
// with an upper-case letter, repeats and names on both lists.
std::string entryLike(std::mt19937& rng, const std::vector<std::string>& labels) {
  std::string e;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    if (i) e += rng() % 16 ? "." : "..";
    e += labels[rng() % labels.size()];
  }
  switch (rng() % 10) {
    case 0: e = " " + e + "\t"; break;
    case 1: e += "."; break;
    case 2: for (auto& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
    case 3: e = "." + e; break;
    case 4: e = rng() % 2 ? "" : "  "; break;
    default: break;
  }
  return e;
}

TEST(ListIndex, AgreesWithTheLinearMatch) {
  const std::vector<std::string> labels = {"a", "b", "ab", "example", "xample", "com", "co", "m",
                                           "b\xC3\x9C" "cher", "b\xC3\xBC" "cher", "-", "casino", "www"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    Profile p = PresetProfile(Fixture(), "adult", "p", "P");
    p.modes["gambling"] = "block";
    for (int i = 0; i < 30; ++i) p.allow.push_back(entryLike(rng, labels));
    for (int i = 0; i < 60; ++i) p.block.push_back(entryLike(rng, labels));
    p.block.push_back(p.allow[rng() % p.allow.size()]);
    IndexLists(p);
    ASSERT_TRUE(p.lists && p.lists->Covers(p));
    const Profile linear = p;  // a copy is matched entry by entry
    ASSERT_FALSE(linear.lists->Covers(linear));

    int custom = 0;
    for (int i = 0; i < 400; ++i) {
      std::string h = entryLike(rng, labels);
      if (rng() % 2) h = labels[rng() % labels.size()] + "." + h;
      if (rng() % 3 == 0) h += ".com";
      const Verdict a = ClassifyProfile(Fixture(), h, kNow, "", p);
      const Verdict b = ClassifyProfile(Fixture(), h, kNow, "", linear);
      ASSERT_EQ(a.allow, b.allow) << h;
      ASSERT_EQ(a.category, b.category) << h;
      ASSERT_EQ(a.reason, b.reason) << h;
      ASSERT_EQ(AnswerTarget(Fixture(), h, p), AnswerTarget(Fixture(), h, linear)) << h;
      custom += a.category == "custom";
    }
    EXPECT_GT(custom, 0) << "round " << round;
  }
}

TEST(ListIndex, SuffixesOnlyAtLabelBoundaries) {
  Profile p;
  p.block = {"Example.COM.", "  sub.other.example ", "", "b\xC3\x9C" "CHER.example"};
  p.allow = {"ok.example.com"};
  IndexLists(p);
  ASSERT_TRUE(p.lists);
  EXPECT_EQ(p.lists->Entries(), 4u);
  struct Case {
    const char* host;
    bool allow, block;
  } cases[] = {
      {"example.com", false, true},        {"www.example.com", false, true},
      {"ok.example.com", true, true},      {"x.ok.example.com", true, true},
      {"myexample.com", false, false},     {"example.com.evil", false, false},
      {"other.example", false, false},     {"a.sub.other.example", false, true},
      {"b\xC3\xBC" "cher.example", false, true}, {"com", false, false},
  };
  for (const auto& c : cases) {
    const auto hits = p.lists->Match(c.host, p);
    EXPECT_EQ(hits.allow, c.allow) << c.host;
    EXPECT_EQ(hits.block, c.block) << c.host;
  }
}

// A profile changed after it was indexed must not be judged by the old
// index: a copy with another list, or the same profile with its list
// replaced, follows its own entries.
TEST(ListIndex, ChangedListsAreNotJudgedByAnOldIndex) {
  Profile p;
  p.block = {"old.example"};
  IndexLists(p);
  Profile copy = p;
  copy.block = {"new.example"};
  EXPECT_EQ(ClassifyProfile(Fixture(), "new.example", kNow, "", copy).category, "custom");
  EXPECT_TRUE(ClassifyProfile(Fixture(), "old.example", kNow, "", copy).allow);

  p.block.push_back("more.example");
  EXPECT_EQ(ClassifyProfile(Fixture(), "more.example", kNow, "", p).category, "custom");
  EXPECT_EQ(ClassifyProfile(Fixture(), "old.example", kNow, "", p).category, "custom");

  // The guardian's list in place of the profile's allow list.
  IndexLists(p);
  const std::vector<std::string> allow = {"old.example"};
  EXPECT_TRUE(ClassifyProfile(Fixture(), "old.example", kNow, "", p, &allow).allow);
  EXPECT_EQ(ClassifyProfile(Fixture(), "more.example", kNow, "", p, &allow).category, "custom");
}

}  // namespace
}  // namespace vigrel::rules
