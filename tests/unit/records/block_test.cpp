/*
 * Checks the JSON form of a Block in both directions: ToJson's exact text and key order, and what
 * FromJson restores or refuses. One block is encoded first with its optional fields empty, then
 * filled in and read back.
 */
#include "records/block.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/timefmt.h"

namespace vigrel::records {
namespace {

TEST(BlockJson, OptionalFieldsLeftOutWhenEmptyAndRoundTrip) {
  Block b;
  // The last three digits, 123, are the milliseconds looked for in the encoded time below.
  b.at = FromUnixMillis(1797811702123);
  b.host = "porn-site.example";
  b.category = "adult";
  b.reason = "This site is in the adult category.";
  Json j = ToJson(b);
  EXPECT_EQ(EncodeJSON(j), "{\"at\":\"" + FormatRFC3339(b.at) +
                               "\",\"host\":\"porn-site.example\",\"category\":\"adult\","
                               "\"reason\":\"This site is in the adult category.\"}");
  EXPECT_NE(j["at"].get<std::string>().find(".123"), std::string::npos) << "milliseconds kept";

  b.client = "192.168.1.5";
  b.action = "flagged";
  b.profile = "kid";
  j = ToJson(b);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "host", "category", "reason", "client", "action", "profile"}));
  Block back;
  ASSERT_TRUE(FromJson(j, back));
  EXPECT_EQ(back.at, b.at);
  EXPECT_EQ(back.client, "192.168.1.5");
  EXPECT_EQ(back.action, "flagged");
  EXPECT_EQ(back.profile, "kid");
  // A time that cannot be parsed fails the whole read, though host is present.
  EXPECT_FALSE(FromJson(Json::parse(R"({"at":"yesterday","host":"x"})"), back));
}

}  // namespace
}  // namespace vigrel::records
