/*
 * Feeds literal inputs to the core helpers and compares exact results, so each expected string
 * pins an output format down to the byte. The tests don't depend on each other or on their order.
 * What they change outside themselves is the TZ variable, put back as the last step, and temporary
 * directories named after the process id, removed as the last step. The record tests at the end go
 * through the JSON helpers, so a fault in parsing or encoding shows up there too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/record.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "case_table.h"

using namespace vigrel;
using namespace std::chrono;

namespace {

const Error ErrTestSentinel = Error::Sentinel("test sentinel");

TEST(Error, SentinelSurvivesWrapAndJoin) {
  // Each Wrap puts its text and ": " in front, so the outermost context comes first and the
  // sentinel's own text last.
  Error e = Wrap(Wrap(ErrTestSentinel, "payload"), "policy sync");
  EXPECT_EQ(e.message(), "policy sync: payload: test sentinel");
  EXPECT_TRUE(Is(e, ErrTestSentinel));
  EXPECT_FALSE(Is(Error("test sentinel"), ErrTestSentinel));  // same text, other identity
  // Join separates messages with "; ", and Is must look inside each joined error: the sentinel
  // sits two wraps deep in the second one.
  Error j = Join({Error("a"), e});
  EXPECT_EQ(j.message(), "a; policy sync: payload: test sentinel");
  EXPECT_TRUE(Is(j, ErrTestSentinel));
  struct Detail { int status; };
  // The detail is found by its type, even through a later Wrap. A type that was never attached
  // gives a null pointer, not a failure.
  Error d = Wrap(WithDetail(Error("status 503"), Detail{503}), "heartbeat");
  ASSERT_NE(As<Detail>(d), nullptr);
  EXPECT_EQ(As<Detail>(d)->status, 503);
  EXPECT_EQ(As<int>(d), nullptr);
}

TEST(Strings, QuoteLikeGo) {
  struct { std::string in, want; } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff" "ok", R"("\xffok")"},
      {"héllo", "\"héllo\""},
      {"\u200b", R"("\u200b")"},
      {"C:\\Program Files\\x", R"("C:\\Program Files\\x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, UnicodeCaseAndSpace) {
  EXPECT_EQ(ToLower("MAIL.Host.EXAMPLE"), "mail.host.example");
  // Both directions start from the in column because the mappings can't be reversed: U+212A lowers
  // to "k", yet its upper case is itself. In the last row the invalid byte becomes U+FFFD either
  // way.
  for (const auto& r : testdata::kCaseRows) {
    EXPECT_EQ(ToLower(r.in), r.lower) << r.in;
    EXPECT_EQ(ToUpper(r.in), r.upper) << r.in;
  }
  for (const auto& r : testdata::kPrintRows) EXPECT_EQ(IsPrintRune(r.rune), r.printable) << std::hex << static_cast<std::uint32_t>(r.rune);
  // U+00A0 counts as space at the ends, while the space between x and y stays.
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\n"), "x y");
  // U+3000 separates fields as well, and a run of spaces yields no empty field.
  EXPECT_EQ(Fields(" a  b\u3000c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(EqualFold("DefaultProfile", "defaultprofile"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  // Width is counted in characters: "héé" takes 5 bytes in UTF-8 but has 3 characters, so two
  // spaces are added. Longer text is returned uncut.
  EXPECT_EQ(PadRight("héé", 5), "héé  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(ListText({"a", "b", "c"}), "[a b c]");
}

TEST(Strings, EncodingsAndIntegers) {
  std::string out;
  // Line breaks inside the encoded text are skipped, as in wrapped base64.
  EXPECT_TRUE(Base64Decode("aGVs\r\nbG8=", out));
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(Base64Decode("aGVsbG9", out, /*url=*/true, /*optional_pad=*/true));
  EXPECT_EQ(out, "hello");
  // '+' and '/' belong to the standard alphabet only; the URL form has '-' and '_' in their place.
  EXPECT_FALSE(Base64Decode("a+b/", out, /*url=*/true, true));
  // Optional padding means that it may be left out, not that it is refused when present.
  EXPECT_TRUE(Base64Decode("aGVsbG9=", out, true, true));
  EXPECT_TRUE(Base64Decode("aGVsbG8x", out));
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  // The bits of fb ff split into 62, 63 and 60, which are '-', '_' and '8' in the URL alphabet.
  // The last argument leaves off the padding.
  EXPECT_EQ(Base64Encode("\xfb\xff", true, false), "-_8");
  // Decoding takes either letter case, while encoding writes lower case, so "0aFF" comes back as
  // "0aff".
  EXPECT_TRUE(HexDecode("0aFF", out));
  EXPECT_EQ(HexEncode(out), "0aff");
  std::int64_t v = 0;
  EXPECT_TRUE(ParseInt("+9", v));
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(ParseInt("-12", v));
  EXPECT_EQ(v, -12);
  EXPECT_FALSE(ParseInt("1.5", v));
  // Twenty digits exceed the 64-bit range, whose maximum is about 9.2e18. That must fail, not wrap
  // or clamp.
  EXPECT_FALSE(ParseInt("99999999999999999999", v));
}

TEST(Time, RFC3339AndDurations) {
  // 120 ms prints as ".12": trailing zeros are dropped, and a whole second has no fraction at all.
  auto t = WallTime{} + seconds(1700000000) + milliseconds(120);
  EXPECT_EQ(FormatRFC3339UTC(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339UTC(WallTime{} + seconds(1700000000)), "2023-11-14T22:13:20Z");
  // 23:13:20 at +01:00 is 22:13:20 UTC, the same instant as t, so the offset has to be subtracted.
  auto back = ParseRFC3339("2023-11-14T23:13:20.12+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // The day is checked against its month, not just against 31.
  EXPECT_FALSE(ParseRFC3339("2023-02-30T00:00:00Z"));
  // Once a larger unit is printed the smaller ones follow even when zero, so 3600 s is "1h0m0s".
  // Below one second the unit itself changes, as in "250ms".
  struct { nanoseconds d; std::string want; } cases[] = {
      {0s, "0s"}, {299s, "4m59s"}, {3600s, "1h0m0s"}, {26h + 3min, "26h3m0s"},
      {1500ms, "1.5s"}, {250ms, "250ms"}, {-90s, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  EXPECT_EQ(RoundDuration(90s, 1min), 2min);      // halves away from zero
  EXPECT_EQ(RoundDuration(89s, 1min), 1min);
  EXPECT_EQ(RoundDuration(-90s, 1min), -2min);
  EXPECT_EQ(RoundDuration(1499ms, 1s), 1s);
}

TEST(Time, LocalMidnightOnDaysTheClocksChange) {
  const char* old = std::getenv("TZ");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // old serves only to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);  // clocks change at 02:00 on 8 Mar and 1 Nov 2026
  ::tzset();
  // Dereferences without a check, so it suits only literals known to parse.
  auto at = [](const char* s) { return *ParseRFC3339(s); };
  // Midnight must carry the offset in force at midnight, not the one of the given time. Taking the
  // 12 hours on the clock off noon would miss by an hour on both change days.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-08T12:00:00-04:00", "2026-03-08T00:00:00-05:00"},  // 11 hours after midnight
      {"2026-11-01T12:00:00-05:00", "2026-11-01T00:00:00-04:00"},  // 13 hours after
      {"2026-03-08T01:59:59-05:00", "2026-03-08T00:00:00-05:00"},
      {"2026-07-01T00:00:00-04:00", "2026-07-01T00:00:00-04:00"},
      {"2026-07-01T23:59:59.5-04:00", "2026-07-01T00:00:00-04:00"},
  };
  // Both sides are parsed to instants, so the comparison doesn't depend on how an offset is
  // written.
  for (const auto& [t, want] : cases) EXPECT_EQ(LocalMidnight(at(t)), at(want)) << t;
  // A variable that was unset is removed again, since an empty TZ is not the same as none. The
  // tzset after it makes the C library take up the restored zone.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Time, HTTPDateForms) {
  auto want = WallTime{} + seconds(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The second form has a two-digit year, where 94 must mean 1994. The third pads the day with a
  // space and names no zone, and is still read as UTC.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    auto r = ParseHTTPDate(s);
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, want) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // Years the clock cannot hold are refused, not wrapped (a fuzz finding:
  // year 0001 overflowed the nanosecond count).
  EXPECT_FALSE(ParseHTTPDate("Mon, 01 Jan 0001 00:00:00 GMT"));
  EXPECT_FALSE(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"));
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));
  // Signed 64-bit nanoseconds from 1970 run out in April 2262, so the end of 2261 must still be
  // accepted.
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z"));
}

TEST(Json, GoStyleEncoding) {
  // Members are added as b, a, n, s and expected in that order: the object keeps insertion order
  // and doesn't sort.
  Json v = Json::object();
  v["b"] = "<a&b>";
  v["a"] = Json::array();
  v["n"] = nullptr;
  v["s"] = std::string("\xff\u2028");
  EXPECT_EQ(EncodeJSON(v), R"({"b":"\u003ca\u0026b\u003e","a":[],"n":null,"s":"\ufffd\u2028"})");
  EXPECT_EQ(EncodeJSON(v, {false, 0}), R"({"b":"<a&b>","a":[],"n":null,"s":"\ufffd\u2028"})");
  Json nested = {{"x", {1, 2}}, {"y", Json::object()}};
  // Indentation is two spaces a level, and an empty object stays on one line as {}.
  EXPECT_EQ(EncodeJSONIndent(nested), "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"y\": {}\n}");
}

TEST(Json, ReadingRules) {
  // Two keys differ only in case, so the lookup has to choose between them; "list" is later asked
  // for as "LIST", which has no exact match.
  auto doc = ParseJSON(R"({"Adult": false, "adult": true, "name": null, "n": 1.5, "list": ["a"]})");
  ASSERT_TRUE(doc);
  bool adult = false;
  ASSERT_TRUE(ReadBool(*doc, "adult", adult));
  EXPECT_TRUE(adult);  // exact match preferred
  std::string name = "keep";
  ASSERT_TRUE(ReadString(*doc, "name", name));
  EXPECT_EQ(name, "keep");  // null leaves the default
  std::int64_t n = 0;
  // 1.5 is a number but not an integer, so the read fails and doesn't round.
  EXPECT_FALSE(ReadInt(*doc, "n", n));
  std::vector<std::string> list;
  ASSERT_TRUE(ReadStrings(*doc, "LIST", list));
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  // ParseJSON demands that nothing follows the value, while ParseJSONPrefix stops after the first
  // complete one.
  EXPECT_FALSE(ParseJSON("{} trailing"));
  EXPECT_TRUE(ParseJSONPrefix("{\"a\":1} trailing"));
}

TEST(Files, AtomicWriteIsOwnerOnly) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-core-" + std::to_string(::getpid()));
  ASSERT_TRUE(EnsurePrivateDir(dir));
  auto p = dir / "x.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json.tmp"));
  auto perms = std::filesystem::status(p).permissions();
  // Exactly mode 0600: masking with all drops the special bits, and no group or other bit may be
  // set.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The trailing carriage return must not show up when the lines are read back.
  ASSERT_TRUE(AppendLine(dir / "l.jsonl", "{\"a\":1}\r"));
  ASSERT_TRUE(AppendLine(dir / "l.jsonl", "{\"b\":2}"));
  auto lines = ReadLines(dir / "l.jsonl");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  std::filesystem::remove_all(dir);
}

TEST(Files, ReadKeepsErrnoAndLongLinesEndTheReading) {
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-core-r" + std::to_string(::getpid()));
  ASSERT_TRUE(EnsurePrivateDir(dir));
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrFileNotFound));
  EXPECT_EQ(FileErrno(missing.error()), ENOENT);
  // A missing parent directory counts as file not found too.
  auto notdir = ReadFile(dir / "none" / "x");
  ASSERT_FALSE(notdir);
  EXPECT_TRUE(Is(notdir.error(), ErrFileNotFound));
  // The directory exists, so the error must not be taken for a missing file; the errno tells the
  // two apart.
  auto isdir = ReadFile(dir);
  ASSERT_FALSE(isdir);
  EXPECT_FALSE(Is(isdir.error(), ErrFileNotFound));
  EXPECT_EQ(FileErrno(isdir.error()), EISDIR);

  // Lines across the reader's buffer, then one over the limit: the reading
  // ends there, whatever follows.
  std::string data = std::string(70000, 'a') + "\n\r\n" + std::string(100, 'b') + "\r\n" + std::string(300, 'c') +
                     "\nafter\n";
  ASSERT_TRUE(WriteFileAtomic(dir / "l.txt", data, {.sync = false}));
  EXPECT_EQ(*ReadFile(dir / "l.txt"), data);
  // The limit equals the length of the first line, which is still accepted. The blank line is
  // dropped, leaving the a, b and c lines and "after": 4 in all.
  auto lines = ReadLines(dir / "l.txt", 70000);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_EQ((*lines)[1], std::string(100, 'b'));
  // Now the very first line is over the limit, so nothing is returned, yet the call succeeds.
  lines = ReadLines(dir / "l.txt", 200);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  ASSERT_TRUE(WriteFileAtomic(dir / "l.txt", "{\"a\":1}\n[1]\n" + std::string(300, 'c') + "\n{\"b\":2}"));
  // "[1]" is valid JSON but not an object, so it is skipped. The 300 characters exceed the limit
  // of 200 and end the reading before {"b":2}, which leaves one object.
  auto objs = ReadJSONLines(dir / "l.txt", 200);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_TRUE(objs[0].contains("a"));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(Json, DuplicatesAndLargeObjects) {
  auto doc = ParseJSON(R"({"a": 1, "b": {"x": [1, {"y": 2}]}, "a": 3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(EncodeJSON(*doc), R"({"a":3,"b":{"x":[1,{"y":2}]}})");  // last wins, first position
  // Reading many members stays linear (quadratic took seconds here).
  std::string big = "{";
  // Adds a comma before every member but the first, giving "k0":0 to "k49999":49999; the last
  // value is checked below.
  for (int i = 0; i < 50000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  big += "}";
  auto j = ParseJSON(big);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 50000u);
  EXPECT_EQ(j->back(), 49999);
  EXPECT_FALSE(ParseJSON("{\"a\":}"));
  EXPECT_FALSE(ParseJSON("[1,2"));
  // Only the first array is read, so the size is 1 and "[2]" is left alone.
  auto pre = ParseJSONPrefix("[1] [2]");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->size(), 1u);
}

TEST(Json, NestingIsBounded) {
  // Returns depth opening brackets followed by as many closing ones, so nested(2, '[', ']') is
  // "[[]]".
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  std::string objects;
  // Opens one object per level; the innermost holds 1. Wrapping the result once more below goes
  // exactly one level over the limit.
  for (int i = 0; i < kMaxJSONDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJSONDepth, '}');
  EXPECT_TRUE(ParseJSON(nested(kMaxJSONDepth, '[', ']')));
  EXPECT_TRUE(ParseJSON(objects));
  EXPECT_TRUE(CheckJSONDepth(nested(kMaxJSONDepth, '[', ']')));
  // Deeper is refused with a clear reason, by every entry point, without
  // recursing (a hostile server's 100,000 levels used to overflow the stack).
  for (const std::string& deep : {nested(kMaxJSONDepth + 1, '[', ']'), "{\"a\":" + objects + "}",
                                  nested(100000, '[', ']'), std::string(100000, '[')}) {
    auto whole = ParseJSON(deep);
    ASSERT_FALSE(whole);
    // The message spells out 64, so a change of kMaxJSONDepth needs a change here. The last input
    // never closes its brackets and must still be refused for its depth, not its syntax.
    EXPECT_EQ(whole.error().message(), "JSON nested deeper than 64 levels");
    EXPECT_FALSE(ParseJSONPrefix(deep));
    EXPECT_FALSE(CheckJSONDepth(deep));
  }
  // Brackets inside strings are text.
  EXPECT_TRUE(CheckJSONDepth("[\"" + std::string(200, '[') + "\\\"\"]"));
  // 200 brackets would be far over the limit if counted. The escaped quote after them checks that
  // it isn't taken for the end of the string.
  EXPECT_TRUE(ParseJSON("[\"" + std::string(200, '[') + "\\\"\"]"));
}

}  // namespace

namespace {

// One member for each kind of field the table handles. The optional list can tell "not set" (null)
// from an empty list.
struct Rec {
  std::string name;
  std::int64_t count = 0;
  bool on = false;
  std::optional<std::vector<std::string>> list;
  WallTime at{};
  std::map<std::string, std::string> tags;
};

// The order of the entries is the order of the written keys. An entry with kOmitEmpty is left out
// when its member is empty, while "name" and "list" are written regardless. Custom takes three
// functions: write, read and the test for empty.
const record::Table<Rec> kRec{
    record::F("name", &Rec::name),
    record::F("count", &Rec::count, record::kOmitEmpty),
    record::F("on", &Rec::on, record::kOmitEmpty),
    record::F("list", &Rec::list),
    record::F("at", &Rec::at, record::kOmitEmpty),
    record::Custom<Rec>(
        "tags",
        [](const Rec& r, Json& j, std::string_view k) {
          Json t = Json::object();
          for (const auto& [a, b] : r.tags) t[a] = b;
          j[std::string(k)] = std::move(t);
        },
        [](const Json& j, std::string_view k, Rec& r) -> Status {
          // An absent key is no error and leaves the tags as they were.
          const Json* t = Field(j, k);
          if (!t) return Ok();
          if (!t->is_object()) return Fail(JsonTypeError(*t, k, "map"));
          // Entries are added to the tags already in the record; it isn't cleared first.
          for (auto it = t->begin(); it != t->end(); ++it) r.tags[it.key()] = it.value().get<std::string>();
          return Ok();
        },
        [](const Rec& r) { return r.tags.empty(); }),
};

TEST(Record, OneTableWritesAndReads) {
  Rec r;
  r.name = "x";
  Json j;
  kRec.Write(r, j);
  EXPECT_EQ(EncodeJSON(j), R"({"name":"x","list":null})");  // table order; empties left out
  r.count = 3;
  r.on = true;
  r.list = std::vector<std::string>{"a"};
  r.at = WallTime{} + std::chrono::seconds(1700000000);
  r.tags = {{"k", "v"}};
  // j already holds "name" and "list" from the first write, yet "count" and "on" must come out
  // between them, as the check of the first 41 characters shows.
  kRec.Write(r, j);
  Rec back;
  ASSERT_TRUE(kRec.Read(j, back));
  EXPECT_EQ(back.count, 3);
  EXPECT_TRUE(back.on);
  EXPECT_EQ(back.list, r.list);
  EXPECT_EQ(back.at, r.at);
  EXPECT_EQ(back.tags, r.tags);
  EXPECT_EQ(EncodeJSON(j).substr(0, 41), R"({"name":"x","count":3,"on":true,"list":[")");

  // Keys ignoring case, null keeps the default; a wrong type fails the
  // record unless lenient, which keeps the other fields.
  Rec d;
  // A value other than the default, so that null leaving it alone can be told from null resetting
  // it to 0.
  d.count = 9;
  ASSERT_TRUE(kRec.Read(*ParseJSON(R"({"NAME":"y","count":null})"), d));
  EXPECT_EQ(d.name, "y");
  EXPECT_EQ(d.count, 9);
  auto bad = *ParseJSON(R"({"name":"z","count":"3","on":true})");
  Rec e;
  auto st = kRec.Read(bad, e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "field count: json: cannot unmarshal string into int64");
  Rec f;
  // "on" comes after the failing "count" in the table, so its value shows that a lenient read goes
  // on past the error.
  ASSERT_TRUE(kRec.Read(bad, f, /*lenient=*/true));
  EXPECT_EQ(f.name, "z");
  EXPECT_TRUE(f.on);
  // A document that is not an object fails as a whole, and so does a string that is not a time.
  EXPECT_FALSE(kRec.Read(*ParseJSON("[1]"), f));
  EXPECT_FALSE(kRec.Read(*ParseJSON(R"({"at":"yesterday"})"), f));
}

}  // namespace
