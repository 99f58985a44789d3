/*
 * Checks the blocked-site history, the JSON line reader beneath it and the spool. AppendLog adds
 * one line per record and cuts the file when it grows too large; Recent returns the newest first.
 * Spool entries wait in a file of their own until ReadSpool takes them and leaves nothing behind.
 * The log sink is global state, so a test that replaces it puts it back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "records/history.h"
#include "records/spool.h"
#include "core/files.h"
#include "core/log.h"

using namespace vigrel;
using namespace vigrel::records;
using namespace std::chrono;

namespace {

const WallTime T0 = WallTime{} + seconds(1760000000);

Block blk(std::string host, std::string cat, WallTime at, std::string client = "") {
  Block b;
  b.at = at;
  b.host = std::move(host);
  b.category = std::move(cat);
  b.reason = "r";
  b.client = std::move(client);
  return b;
}

// A directory for one test, removed with its contents at the end. The process id keeps parallel
// runs apart, and the counter keeps instances within one run apart.
struct TempDir {
  std::filesystem::path p;
  TempDir() {
    p = std::filesystem::temp_directory_path() /
        ("vigrel-records-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(p);
  }
  ~TempDir() { std::filesystem::remove_all(p); }
  static inline int counter = 0;
};

TEST(History, AppendRecentAndRotate) {
  TempDir d;
  for (int i = 0; i < 3; ++i) AppendLog(d.p, blk("h" + std::to_string(i), "adult", T0 + seconds(i)), i == 1 ? "hashed:abcd" : "host");
  auto recent = Recent(d.p, 2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].block.host, "h2");
  EXPECT_EQ(recent[1].sent_as, "hashed:abcd");
  EXPECT_EQ(recent[0].block.at, T0 + 2s);

  // Past 256 KiB the file is cut to its newest 400 records.
  std::string reason(300, 'x');
  // The reasons alone come to 240,000 bytes; the other fields push the file over the limit of
  // 262,144, so a cut happens before the last append.
  for (int i = 0; i < 800; ++i) {
    Block b = blk("r" + std::to_string(i), "adult", T0 + seconds(i));
    b.reason = reason;
    AppendLog(d.p, b, "host");
  }
  auto all = ReadJSONLines(d.p / kHistoryFile);
  EXPECT_LT(all.size(), 800u);
  EXPECT_GE(all.size(), 400u);
  // These 400 are bytes, slack for about one record, unlike the 400 records above.
  EXPECT_LE(std::filesystem::file_size(d.p / kHistoryFile), kHistoryRotateAbove + 400u);
  EXPECT_EQ(Recent(d.p, 1)[0].block.host, "r799");
  EXPECT_FALSE(std::filesystem::exists(d.p / "blocked.jsonl.tmp"));
}

// A disk that refuses writes is logged once when it starts refusing, not
// once per record; once it takes writes again, the next refusal is news.
TEST(History, WriteFailuresAreLoggedOncePerSpell) {
  std::vector<std::string> lines;
  log::SetStderr(false);
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto count = [&](std::string_view part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  };
  TempDir d;
  const auto path = d.p / kHistoryFile;
  // A directory under the file's name cannot be opened for appending, so each append fails
  // whatever rights the test runs with.
  std::filesystem::create_directory(path);  // appends fail
  for (int i = 0; i < 5; ++i) AppendLog(d.p, blk("a", "adult", T0), "host");
  EXPECT_EQ(count("history: "), 1);
  std::filesystem::remove(path);
  // This append succeeds and ends the first spell. The file is then moved aside so that a
  // directory can take its name again and start a second one.
  AppendLog(d.p, blk("b", "adult", T0), "host");
  std::filesystem::rename(path, d.p / "kept");
  std::filesystem::create_directory(path);
  AppendLog(d.p, blk("c", "adult", T0), "host");
  EXPECT_EQ(count("history: "), 2);
  std::filesystem::remove(path);

  // A history due for rotation whose rewrite fails still takes appends.
  std::string big;
  // The 300 spaces are padding that JSON allows after a value; a thousand such lines exceed the
  // rotation limit.
  for (int i = 0; i < 1000; ++i) big += EncodeJSON(ToJson(Logged{blk("r", "adult", T0), "host"})) + std::string(300, ' ') + "\n";
  ASSERT_TRUE(WriteFileAtomic(path, big));
  // Occupying the temporary name makes the rewrite fail while the history file itself stays
  // writable.
  std::filesystem::create_directory(d.p / "blocked.jsonl.tmp");
  for (int i = 0; i < 3; ++i) AppendLog(d.p, blk("z", "adult", T0), "host");
  log::SetSink({});
  log::SetStderr(true);
  EXPECT_EQ(count("history rotation: "), 1);
  EXPECT_EQ(Recent(d.p, 1)[0].block.host, "z");
}

TEST(History, ReaderSkipsBadLinesAndStopsAtHugeOnes) {
  TempDir d;
  auto path = d.p / "x.jsonl";
  // The line of z's is one byte over 1 MiB and ends the reading, so the valid c and d lines after
  // it are not returned. The broken and blank lines before it are only skipped.
  std::string data = "{\"a\":1}\r\nnot json\n\n{\"b\":2}\n" + std::string(1 << 20, 'z') + "x\n{\"c\":3}\n{\"d\":4}";
  ASSERT_TRUE(WriteFileAtomic(path, data));
  auto lines = ReadJSONLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].contains("b"));
  EXPECT_TRUE(ReadJSONLines(d.p / "missing.jsonl").empty());
}

TEST(Spool, RenameProtocolAndLeftovers) {
  TempDir d;
  ASSERT_TRUE(Spool(d.p, "tamper", "uninstall", "wrong PIN", T0));
  ASSERT_TRUE(AppendLine(d.p / kSpoolFile, "garbage"));
  ASSERT_TRUE(Spool(d.p, "tamper", "watchdog", "restarted", T0 + 1s));
  // A leftover from an interrupted read is taken first, not overwritten.
  ASSERT_TRUE(AppendLine(d.p / "spool.jsonl.reading", EncodeJSON(ToJson(blk("old", "tamper", T0 - 1h)))));
  // Four lines wait in two files; the garbage one is skipped, which leaves three blocks with the
  // leftover in front.
  auto got = ReadSpool(d.p);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].host, "old");
  EXPECT_EQ(got[1].host, "uninstall");
  EXPECT_EQ(got[2].at, T0 + 1s);
  EXPECT_FALSE(std::filesystem::exists(d.p / kSpoolFile));
  EXPECT_FALSE(std::filesystem::exists(d.p / "spool.jsonl.reading"));
  EXPECT_TRUE(ReadSpool(d.p).empty());
}

TEST(Block, JSONLeavesOutEmptyFields) {
  Block b = blk("a.example", "adult", T0);
  Json j = ToJson(b);
  EXPECT_FALSE(j.contains("client"));
  EXPECT_FALSE(j.contains("action"));
  b.action = "flagged";
  b.profile = "kid";
  Logged l{b, "none"};
  Logged back;
  ASSERT_TRUE(FromJson(ToJson(l), back));
  EXPECT_EQ(back.block.action, "flagged");
  EXPECT_EQ(back.block.profile, "kid");
  EXPECT_EQ(back.sent_as, "none");
  EXPECT_EQ(back.block.at, T0);
}

}  // namespace
