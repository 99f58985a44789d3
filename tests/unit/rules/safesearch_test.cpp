// SafeSearch and restricted YouTube targets.
#include "helpers.h"

namespace vigrel::rules {
namespace {

// Sets just the three fields these tests vary; the others keep their defaults.
Profile profile(std::string youtube, bool safe_search, std::vector<std::string> allow = {}) {
  Profile p;
  p.youtube = std::move(youtube);
  p.safe_search = safe_search;
  p.allow = std::move(allow);
  return p;
}

// The safe_search flag is set against the YouTube setting in several rows to show that it has no
// say for these names. "approved" shares the strict target, while "off" and an empty setting give
// no target.
TEST(AnswerTarget, YouTubeSettingDecidesYouTubeNamesAlone) {
  const std::string strict = List().youtube_strict;
  const std::string moderate = List().youtube_moderate;
  struct Case {
    std::string host;
    Profile profile;
    std::optional<std::string> want;
  };
  // Hosts are compared without regard to case or a final dot, but by whole name: music.youtube.com
  // gets no target even under "strict".
  const std::vector<Case> cases = {
      {"youtube.com", profile("moderate", false), moderate},
      {"youtube.com", profile("strict", false), strict},
      {"youtube.com", profile("approved", false), strict},
      {"youtube.com", profile("off", true), std::nullopt},
      {"youtube.com", profile("", true), std::nullopt},
      // The SafeSearch table lists www.youtube.com too, but the YouTube setting wins.
      {"www.youtube.com", profile("moderate", true), moderate},
      {"www.youtube.com", profile("off", true), std::nullopt},
      {"music.youtube.com", profile("strict", true), std::nullopt},
      {"WWW.YouTube.com.", profile("strict", false), strict},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerTarget(c.host, c.profile), c.want) << c.host << " " << c.profile.youtube;
}

TEST(AnswerTarget, SearchEnginesFollowSafeSearch) {
  struct Case {
    std::string host;
    Profile profile;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"www.google.com", profile("off", true), "forcesafesearch.google.com"},
      {" Google.com. ", profile("off", true), "forcesafesearch.google.com"},
      {"www.google.com", profile("strict", false), std::nullopt},
      {"images.google.com", profile("off", true), std::nullopt},
      {"www.bing.com", profile("off", true), "strict.bing.com"},
      {"duckduckgo.com", profile("off", true), "safe.duckduckgo.com"},
      {"www.example.com", profile("strict", true), std::nullopt},
      // Allow-listed hosts are never rewritten.
      {"www.google.com", profile("off", true, {"Google.com"}), std::nullopt},
      {"youtube.com", profile("strict", true, {"youtube.com"}), std::nullopt},
      {"www.google.com", profile("off", true, {"", "other.example"}), "forcesafesearch.google.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerTarget(c.host, c.profile), c.want) << c.host;
}

TEST(SafeSearchTarget, FollowsTheSettingsDefaultProfile) {
  Settings s = DefaultSettings();
  EXPECT_EQ(SafeSearchTarget("www.google.com", s), "forcesafesearch.google.com");
  EXPECT_EQ(SafeSearchTarget("youtube.com", s), List().youtube_strict);
  // The adult switch alone governs both results: turning it off ends the search rewrite and the
  // YouTube restriction together.
  s.adult = false;
  EXPECT_EQ(SafeSearchTarget("www.google.com", s), std::nullopt);
  EXPECT_EQ(SafeSearchTarget("youtube.com", s), std::nullopt);
  // With profiles, the default profile decides.
  Profile kid = PresetProfile("16to17", "kid", "Kid");
  // The adult switch is still off here, so both targets can come only from the stored profile. As
  // the sole entry, it is chosen whether or not the default id names it.
  s.profiles = {kid};
  EXPECT_EQ(SafeSearchTarget("youtube.com", s), List().youtube_moderate);
  EXPECT_EQ(SafeSearchTarget("www.google.com", s), "forcesafesearch.google.com");
}

}  // namespace
}  // namespace vigrel::rules
