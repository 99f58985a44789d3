// JSON forms of settings, profiles and windows.
#include "core/json.h"
#include "helpers.h"

namespace vigrel::rules {
namespace {

// Each test below goes through JSON text: values built in C++ are encoded and compared with exact
// strings, or text is parsed here and decoded onto an object that already holds values. That
// second path shows which fields a document replaces, merges or leaves alone. Text that does not
// parse is recorded as a failure and yields a default Json, so the calling test runs on.
Json parse(std::string_view s) {
  auto j = ParseJSON(s);
  EXPECT_TRUE(j) << s;
  return j ? *j : Json();
}

// Compares the encoded text, so a field that ToJson leaves out would go unnoticed here.
bool sameProfile(const Profile& a, const Profile& b) { return EncodeJSON(ToJson(a)) == EncodeJSON(ToJson(b)); }

TEST(SettingsJson, DefaultsWriteEveryListAndOmitTheEmptyOptionals) {
  EXPECT_EQ(EncodeJSON(ToJson(DefaultSettings())),
            R"({"adult":true,"gambling":true,"phishing":true,"malware":true,"insecure":true,"vpn":true,"allow":[]})");
  // An empty profile still writes every field. Only the settings object drops its empty private,
  // profiles and defaultProfile.
  EXPECT_EQ(EncodeJSON(ToJson(Profile{})),
            R"({"id":"","name":"","age":"","modes":{},"windows":{},"allow":[],"block":[],"allowlistOnly":false,)"
            R"("youtube":"","channels":[],"safeSearch":false,"insecure":false})");
  EXPECT_EQ(EncodeJSON(ToJson(Window{})), R"({"days":[],"from":"","to":""})");
}

TEST(SettingsJson, FullSettingsInKeyOrder) {
  Settings s = DefaultSettings();
  s.gambling = false;
  s.allow = {"a.example"};
  s.private_categories = {"adult", "drugs"};
  Profile p;
  p.id = "k";
  p.name = "Kid <3";
  p.age = "9to12";
  // Given with social first but expected with adult first, because tables are written in key
  // order.
  p.modes = {{"social", "schedule"}, {"adult", "block"}};
  p.windows = {{"social", {{{1, 2}, "16:00", "19:00"}}}};
  p.channels = {"c1"};
  p.safe_search = true;
  s.profiles = {p};
  s.default_profile = "k";
  EXPECT_EQ(EncodeJSON(ToJson(s)),
            R"({"adult":true,"gambling":false,"phishing":true,"malware":true,"insecure":true,"vpn":true,)"
            R"("allow":["a.example"],"private":["adult","drugs"],"profiles":[{"id":"k","name":"Kid \u003c3",)"
            R"("age":"9to12","modes":{"adult":"block","social":"schedule"},)"
            R"("windows":{"social":[{"days":[1,2],"from":"16:00","to":"19:00"}]},"allow":[],"block":[],)"
            R"("allowlistOnly":false,"youtube":"","channels":["c1"],"safeSearch":true,"insecure":false}],)"
            R"("defaultProfile":"k"})");
}

TEST(SettingsJson, RoundTrips) {
  Settings s = DefaultSettings();
  s.adult = false;
  s.allow = {"x.example", "y.example"};
  s.private_categories = {"social"};
  s.profiles = {PresetProfile("13to15", "t", "Teen"), PresetProfile("under9", "u", "Small")};
  s.profiles[1].block = {"b.example"};
  s.default_profile = "u";
  Settings back;
  // The target starts with the opposite adult value and a profile of its own, so a decoder that
  // skipped a field or appended to the list would be caught.
  back.adult = true;
  back.profiles = {PresetProfile("adult", "z", "Z")};
  ASSERT_TRUE(FromJson(parse(EncodeJSON(ToJson(s))), back));
  EXPECT_EQ(EncodeJSON(ToJson(back)), EncodeJSON(ToJson(s)));
  EXPECT_FALSE(back.adult);
  ASSERT_EQ(back.profiles.size(), 2u);
  EXPECT_TRUE(sameProfile(back.profiles[0], s.profiles[0]));
  EXPECT_EQ(back.profiles[0].windows.at("gaming").size(), 2u);
}

TEST(SettingsJson, DecodesOntoDefaults) {
  Settings s = DefaultSettings();
  s.allow = {"old.example"};
  s.private_categories = {"adult"};
  // Keys match whatever their case, as ADULT and defaultprofile show, and an unknown key is passed
  // over without an error.
  ASSERT_TRUE(FromJson(parse(R"({"ADULT": false, "Gambling": null, "allow": ["new.example"], "unknown": 1,
                                 "private": null, "defaultprofile": "p"})"),
                       s));
  EXPECT_FALSE(s.adult);
  EXPECT_TRUE(s.gambling) << "null keeps the default";
  EXPECT_TRUE(s.phishing) << "absent keeps the default";
  EXPECT_EQ(s.allow, std::vector<std::string>{"new.example"}) << "lists are replaced";
  EXPECT_EQ(s.private_categories, std::vector<std::string>{"adult"});
  EXPECT_EQ(s.default_profile, "p");

  // The preset starts with two gaming windows and two social ones. The document names only gaming,
  // which drops to one, while social keeps both.
  Profile p = PresetProfile("13to15", "t", "T");
  ASSERT_TRUE(FromJson(parse(R"({"modes": {"social": "allow", "custom": "block"},
                                 "windows": {"gaming": [{"days": [0], "from": "10:00", "to": "11:00"}]},
                                 "allow": [null, "a.example"]})"),
                       p));
  EXPECT_EQ(p.modes.at("social"), "allow");
  EXPECT_EQ(p.modes.at("custom"), "block");
  EXPECT_EQ(p.modes.at("adult"), "block") << "tables are merged";
  EXPECT_EQ(p.windows.at("gaming").size(), 1u) << "a table entry's list is replaced";
  EXPECT_EQ(p.windows.at("social").size(), 2u);
  // A null inside a list becomes an empty text and keeps its place, unlike a null field, which
  // changes nothing.
  EXPECT_EQ(p.allow, (std::vector<std::string>{"", "a.example"}));
  EXPECT_EQ(p.id, "t");
}

TEST(SettingsJson, RefusesWrongTypes) {
  // Every document is valid JSON, so the refusal has to come from FromJson. Nothing is converted:
  // 1 is no boolean, "1" and 1.5 are no day numbers.
  const std::vector<std::string> bad = {
      R"({"adult": "yes"})",
      R"({"allow": "a.example"})",
      R"({"allow": [1]})",
      R"({"profiles": {}})",
      R"({"profiles": [{"modes": {"adult": true}}]})",
      R"({"profiles": [{"windows": {"social": [{"days": [1.5]}]}}]})",
      R"({"profiles": [{"windows": {"social": [{"days": ["1"]}]}}]})",
      R"({"profiles": [{"allowlistOnly": 1}]})",
      R"([])",
  };
  for (const auto& doc : bad) {
    Settings s;
    EXPECT_FALSE(FromJson(parse(doc), s)) << doc;
  }
  Window w;
  EXPECT_TRUE(FromJson(parse(R"({"days": [6, null], "from": "01:00", "to": null})"), w));
  // The null day reads as 0, which is itself a day number that windows use.
  EXPECT_EQ(w.days, (std::vector<int>{6, 0}));
  EXPECT_EQ(w.from, "01:00");
}

}  // namespace
}  // namespace vigrel::rules
