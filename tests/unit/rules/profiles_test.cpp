// Profiles from presets, the profile a person gets, and weekly windows.
#include "helpers.h"

namespace vigrel::rules {
namespace {

using testing::LocalTime;
using testing::ZoneGuard;

// The last step runs the preset lookup twice, because a leak from the first profile into the
// stored preset would show only in a second one.
TEST(PresetProfile, CopiesThePreset) {
  Profile p = PresetProfile("13to15", "teen", "Teen");
  EXPECT_EQ(p.id, "teen");
  EXPECT_EQ(p.name, "Teen");
  EXPECT_EQ(p.age, "13to15");
  EXPECT_TRUE(p.insecure);
  EXPECT_TRUE(p.safe_search);
  EXPECT_FALSE(p.allowlist_only);
  EXPECT_EQ(p.youtube, "strict");
  EXPECT_EQ(p.modes.at("social"), "schedule");
  EXPECT_EQ(p.windows.at("social").size(), 2u);
  EXPECT_TRUE(p.allow.empty());
  EXPECT_TRUE(p.block.empty());
  EXPECT_TRUE(p.channels.empty());

  // The profile is a copy: changing it leaves the preset alone.
  p.modes["social"] = "allow";
  // These edits reach into the nested window lists, so a copy that shared them would fail below:
  // "15:30" would read back as "00:00", and the two gaming windows would be gone.
  p.windows["social"][0].from = "00:00";
  p.windows["gaming"].clear();
  Profile again = PresetProfile("13to15", "teen", "Teen");
  EXPECT_EQ(again.modes.at("social"), "schedule");
  EXPECT_EQ(again.windows.at("social")[0].from, "15:30");
  EXPECT_EQ(again.windows.at("gaming").size(), 2u);
}

TEST(PresetProfile, AllowlistOnlyStartsFromTheStarterSites) {
  Profile p = PresetProfile("under9", "kid", "Kid");
  EXPECT_TRUE(p.allowlist_only);
  EXPECT_EQ(p.youtube, "approved");
  EXPECT_EQ(p.allow, List().starter);
  EXPECT_EQ(p.allow.size(), 24u);
  // The starter sites are copied into the profile's own allow list, so adding a site here must
  // leave the shared list at 24.
  p.allow.push_back("x.example");
  EXPECT_EQ(List().starter.size(), 24u);
}

// An unknown preset name is no error. The profile even reports its age as "adult" and not as the
// name asked for, and its modes equal those of the real adult preset.
TEST(PresetProfile, UnknownPresetIsAdult) {
  Profile p = PresetProfile("toddler", "t", "T");
  Profile adult = PresetProfile("adult", "t", "T");
  EXPECT_EQ(p.age, "adult");
  EXPECT_EQ(p.modes, adult.modes);
  EXPECT_EQ(p.youtube, "off");
  EXPECT_TRUE(p.safe_search);
  EXPECT_EQ(p.modes.at("newdomain"), "flag");
}

// Only id and name are set. The name tells apart two profiles that share an id.
Profile named(const char* id, const char* name) {
  Profile p;
  p.id = id;
  p.name = name;
  return p;
}

TEST(SettingsProfile, PicksByIdThenDefaultThenFirst) {
  Settings s;
  // The id "b" occurs twice on purpose: "b1" or "b2" in the result shows which end of the list a
  // lookup prefers.
  s.profiles = {named("a", "first"), named("b", "b1"), named("c", "c"), named("b", "b2")};
  s.allow = {"device-wide.example"};
  s.default_profile = "b";
  struct Case {
    const char* id;
    const char* want;
  };
  // For "zzz" no id matches, so the lookup turns to the default "b" and ends at the later of the
  // two, "b2". An empty id goes the same way.
  for (const Case& c : std::vector<Case>{{"c", "c"},
                                         {"a", "first"},
                                         {"b", "b1"},      // an id match takes the first
                                         {"zzz", "b2"},    // the default takes the last
                                         {"", "b2"}}) {
    EXPECT_EQ(s.Profile(c.id).name, c.want) << c.id;
  }
  // With a default that names no stored profile, the last resort is the first entry in the list.
  s.default_profile = "nobody";
  EXPECT_EQ(s.Profile("zzz").name, "first");
  EXPECT_EQ(s.Profile("").name, "first");
  // Stored profiles are not merged with the device-wide settings.
  EXPECT_TRUE(s.Profile("c").allow.empty());
  EXPECT_TRUE(s.Profile("c").modes.empty());
}

// With no stored profiles, the lookup builds one from the switches instead, even for an id nobody
// has, such as "someone".
TEST(SettingsProfile, DerivedFromTheSwitches) {
  Settings s = DefaultSettings();
  Profile p = s.Profile("");
  EXPECT_EQ(p.id, "everyone");
  EXPECT_EQ(p.name, "Everyone");
  EXPECT_EQ(p.age, "adult");
  for (const char* c : {"adult", "gambling", "phishing", "malware", "vpn"}) EXPECT_EQ(p.modes.at(c), "block") << c;
  EXPECT_TRUE(p.safe_search);
  EXPECT_EQ(p.youtube, "strict");

  // A switch that is off must write "allow" and not drop the category, since at() throws on a
  // missing key.
  s.adult = s.gambling = s.phishing = s.malware = s.vpn = false;
  s.allow = {"a.example"};
  p = s.Profile("someone");
  for (const char* c : {"adult", "gambling", "phishing", "malware", "vpn"}) EXPECT_EQ(p.modes.at(c), "allow") << c;
  EXPECT_FALSE(p.safe_search);
  EXPECT_EQ(p.youtube, "off");
  EXPECT_EQ(p.allow, s.allow);
  // The switches name only five categories; the rest stay as the adult preset has them.
  EXPECT_EQ(p.modes.at("stalkerware"), "block");
  EXPECT_EQ(p.modes.at("nudify"), "block");
  EXPECT_EQ(p.modes.at("newdomain"), "flag");
  EXPECT_EQ(p.modes.at("anonchat"), "allow");
}

// The result is hours times 60 plus minutes, and -1 means unreadable. Text must be five characters
// long, so "9:00" and "09:00 " fail. Neither the separator nor the range is checked: "16-30" gives
// 990, "09:75" gives 9*60+75 = 615, and "-1:00" gives -60, which is distinct from the failure
// value.
TEST(MinutesOf, ReadsHHMM) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"00:00", 0},  {"16:00", 960}, {"23:59", 1439}, {"+9:00", 540}, {"16-30", 990},
      {"24:00", 1440}, {"09:75", 615}, {"-1:00", -60}, {"9:00", -1},  {"09:00 ", -1},
      {"ab:cd", -1}, {"", -1},       {"1 :00", -1},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(minutesOf(in), want) << in;
}

// The start minute belongs to the window and the end minute does not: 16:00 matches, 18:59
// matches, 19:00 does not.
TEST(InWindows, DaysTimesAndMidnight) {
  ZoneGuard zone("UTC");
  const std::vector<Window> weekday = {{{1, 2, 3, 4, 5}, "16:00", "19:00"}};
  // The listed day is the one the window starts on. Friday 22:00 to 06:00 therefore covers
  // Saturday 05:59 but not Friday 05:00, which would belong to a Thursday window.
  const std::vector<Window> overnight = {{{5}, "22:00", "06:00"}};
  // 2024-01-01 is a Monday, 2024-01-05 a Friday, 2024-01-06 a Saturday.
  struct Case {
    const std::vector<Window>* windows;
    int day, hour, minute;
    bool want;
  };
  const std::vector<Case> cases = {
      {&weekday, 1, 16, 0, true},   {&weekday, 5, 18, 59, true}, {&weekday, 1, 19, 0, false},
      {&weekday, 6, 17, 0, false},  {&weekday, 1, 15, 59, false}, {&weekday, 7, 16, 30, false},
      {&overnight, 5, 23, 0, true}, {&overnight, 6, 5, 59, true}, {&overnight, 5, 21, 59, false},
      {&overnight, 6, 6, 0, false}, {&overnight, 5, 5, 0, false}, {&overnight, 7, 1, 0, false},
      {&overnight, 5, 22, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InWindows(*c.windows, LocalTime(2024, 1, c.day, c.hour, c.minute)), c.want)
        << "day " << c.day << " " << c.hour << ":" << c.minute;
  }
}

TEST(InWindows, LaterWindowsAreTriedAndBadOnesSkipped) {
  ZoneGuard zone("UTC");
  const WallTime mondayEvening = LocalTime(2024, 1, 1, 20, 0);
  EXPECT_TRUE(InWindows({{{1}, "08:00", "09:00"}, {{1}, "19:00", "21:00"}}, mondayEvening));
  // Equal ends make an empty window, not a full day. The next two start times read as -1 and -60,
  // and a negative start drops the window although 20:00 lies before its end.
  EXPECT_FALSE(InWindows({{{1}, "20:00", "20:00"}}, mondayEvening));
  EXPECT_FALSE(InWindows({{{1}, "8:00", "21:00"}}, mondayEvening));
  EXPECT_FALSE(InWindows({{{1}, "-1:00", "21:00"}}, mondayEvening));
  EXPECT_FALSE(InWindows({}, mondayEvening));
  // Sunday is 0 and Saturday 6: an overnight Saturday window runs into Sunday.
  EXPECT_TRUE(InWindows({{{6}, "23:00", "01:00"}}, LocalTime(2024, 1, 7, 0, 30)));
  // Monday 00:30 belongs to the window that began on Sunday, so stepping back a day from 1 must
  // give 0.
  EXPECT_TRUE(InWindows({{{0}, "23:00", "01:00"}}, LocalTime(2024, 1, 8, 0, 30)));
}

TEST(InWindows, UsesTheLocalZone) {
  // 01:00 UTC on Monday is 22:00 on Sunday three hours west.
  const WallTime instant = WallClock::from_time_t(1704070800);  // 2024-01-01T01:00:00Z
  const std::vector<Window> sundayEvening = {{{0}, "21:00", "23:00"}};
  {
    ZoneGuard zone("UTC");
    EXPECT_FALSE(InWindows(sundayEvening, instant));
  }
  {
    // POSIX zone strings count the hours from local time to UTC, so "+3" lies west. The unchanged
    // instant becomes Sunday 22:00, inside the window.
    ZoneGuard zone("WST+3");
    EXPECT_TRUE(InWindows(sundayEvening, instant));
  }
}

}  // namespace
}  // namespace vigrel::rules
