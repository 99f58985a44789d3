/*
 * Checks how a configuration is turned into JSON text, read back, and kept on disk with its
 * backup, its damaged copy and the agent's own copy. The first tests work on text alone, through
 * Encode and DecodeConfig, and fix the key order, the defaults and which values are accepted. The
 * later ones save and load in temporary directories, where the contents of the neighbouring files
 * show which copy was kept or used. Most comparisons are made on encoded text, so a difference in
 * any written field shows up. Order matters in the disk tests, because each save decides from the
 * file already there what becomes the backup.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"
#include "core/strings.h"

namespace vigrel::config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Returns the keys in the order of the text, which the order checks depend on. Text that is not
// JSON gives an empty list, so the comparison fails instead of crashing.
std::vector<std::string> topKeys(std::string_view text) {
  auto j = ParseJSON(text);
  std::vector<std::string> keys;
  if (!j) return keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  return keys;
}

// Fills in the optional fields, so that each key which is left out when empty gets written. Tests
// that need a particular difference change single fields afterwards.
Config fullConfig() {
  Config c;
  c.api = "https://account.example";
  c.token = "tok";
  c.device_id = "dev-1";
  c.device_name = "Kitchen PC";
  c.policy = trust::Envelope{"cGF5", "c2ln", "k1"};
  c.settings.adult = false;
  c.pin_salt = "00112233445566778899aabbccddeeff";
  c.pin_hash = std::string(64, 'a');
  c.pin_kdf = "scrypt1";
  c.router = true;
  c.policy_interval = 600;
  c.local_only = true;
  c.local_settings.vpn = false;
  c.local_settings.allow = {"example.org"};
  // Filled by position: no approval, a policy, the code, and no guardian document.
  c.release = Release{std::nullopt, trust::Envelope{"cA", "cw", "k1"}, "ABC123", std::nullopt};
  // Given out of order on purpose of the layout check, which expects adam before zoe in the file.
  c.assignments = {{"zoe", "p2"}, {"adam", "p1"}};
  c.os_users = {"adam", "zoe"};
  c.hash_key = "6b6579";
  // Kept as JSON text and not as a parsed value, so its spelling can survive loading and saving.
  c.previous_dns = R"({"12/2":["192.168.1.1"],"7/23":[]})";
  return c;
}

// An encoding error comes back in angle brackets, which no JSON text starts with, so a failed
// comparison prints the reason.
std::string encoded(const Config& c) {
  auto e = c.Encode();
  return e ? *e : "<" + e.error().message() + ">";
}

TEST(ConfigFile, KeyOrderOmissionsAndLayout) {
  // Empty and default fields are left out; only these three keys are written for a new
  // configuration.
  EXPECT_EQ(topKeys(encoded(Config{})), (std::vector<std::string>{"api", "settings", "localSettings"}));

  std::string full = encoded(fullConfig());
  EXPECT_EQ(topKeys(full),
            (std::vector<std::string>{"api", "token", "deviceId", "deviceName", "policy", "settings", "pinSalt",
                                      "pinHash", "pinKdf", "router", "policyInterval", "localOnly",
                                      "localSettings", "release", "assignments", "osUsers", "hashKey",
                                      "previousDns"}));
  EXPECT_TRUE(full.starts_with("{\n  \"api\": \"https://account.example\",\n  \"token\": \"tok\",\n"));
  EXPECT_NE(full.find("\n  \"policy\": {\n    \"payload\": \"cGF5\",\n    \"sig\": \"c2ln\",\n    \"kid\": \"k1\"\n  },\n"),
            std::string::npos);
  // The policy follows the opening brace directly, so the empty approval was left out and not
  // written as null.
  EXPECT_NE(full.find("\n  \"release\": {\n    \"policy\": {"), std::string::npos);
  EXPECT_NE(full.find("\n  \"assignments\": {\n    \"adam\": \"p1\",\n    \"zoe\": \"p2\"\n  },\n"),
            std::string::npos);
  // The DNS record is written into the layout of the rest; no final newline.
  EXPECT_TRUE(full.ends_with(
      "\n  \"hashKey\": \"6b6579\",\n  \"previousDns\": {\n    \"12/2\": [\n      \"192.168.1.1\"\n    ],\n"
      "    \"7/23\": []\n  }\n}"))
      << full;
}

TEST(ConfigFile, RoundTripIsByteStable) {
  TempDir dir;
  Config c = fullConfig();
  auto h1 = c.Save(dir.path());
  ASSERT_TRUE(h1) << h1.error().message();
  std::string first = ReadText(dir / "config.json");
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The file holds this record indented, and loading brings it back to the compact text it was
  // saved from.
  EXPECT_EQ(loaded->previous_dns, c.previous_dns);
  auto h2 = loaded->Save(dir.path());
  ASSERT_TRUE(h2);
  // Save returns the hash of what it wrote. Equal hashes mean that loading and saving again
  // changes no byte, so an unchanged configuration can be recognised by its hash.
  EXPECT_EQ(*h1, *h2);
  EXPECT_EQ(ReadText(dir / "config.json"), first);
  EXPECT_EQ(FileHash(dir.path()), *h1);
  EXPECT_EQ(h1->size(), 64u);
  EXPECT_EQ(h1->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ConfigFile, DecodingOntoDefaults) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    // Run only when decoding succeeded; the cases that must fail leave it empty.
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"settings keep unnamed switches", R"({"settings":{"adult":false}})", true,
       [](const Config& c) {
         EXPECT_FALSE(c.settings.adult);
         EXPECT_TRUE(c.settings.gambling && c.settings.phishing && c.settings.malware && c.settings.insecure &&
                     c.settings.vpn);
         // The two groups of switches are separate: a value under settings does not reach the
         // local ones.
         EXPECT_TRUE(c.local_settings.adult);
       }},
      {"keys match without case", R"({"TOKEN":"t","deviceid":"d","LocalOnly":true})", true,
       [](const Config& c) {
         EXPECT_EQ(c.token, "t");
         EXPECT_EQ(c.device_id, "d");
         EXPECT_TRUE(c.local_only);
       }},
      {"exact key beats folded one", R"({"token":"exact","Token":"folded"})", true,
       [](const Config& c) { EXPECT_EQ(c.token, "exact"); }},
      {"null keeps the default", R"({"api":null,"settings":null,"osUsers":null})", true,
       [](const Config& c) {
         EXPECT_EQ(c.api, DefaultAPI);
         EXPECT_TRUE(c.settings.adult);
       }},
      {"null document", "null", true, [](const Config& c) { EXPECT_EQ(c.api, DefaultAPI); }},
      {"assignment tables", R"({"assignments":{"b":"p2","a":null}})", true,
       [](const Config& c) {
         // An entry with null keeps its key and gets an empty value; it is not dropped.
         EXPECT_EQ(c.assignments, (std::map<std::string, std::string>{{"a", ""}, {"b", "p2"}}));
       }},
      {"release without proofs", R"({"release":{}})", true,
       [](const Config& c) {
         // An empty object still counts as a release that is present, though it holds no proof.
         ASSERT_TRUE(c.release);
         EXPECT_FALSE(c.release->approval || c.release->policy || c.release->guardian);
       }},
      {"fraction for an integer", R"({"policyInterval":1.5})", false, nullptr},
      {"wrong type", R"({"router":"yes"})", false, nullptr},
      {"wrong type in settings", R"({"localSettings":{"adult":1}})", false, nullptr},
      {"not an object", "[]", false, nullptr},
      {"trailing bytes", R"({} {})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.json);
    // Stops the test at the first wrong outcome, and prints the decoder's message if there is one.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (r && c.check) c.check(*r);
  }
}

TEST(ConfigFile, UnknownKeysAreDroppedBySave) {
  auto c = DecodeConfig(R"({"token":"t","colour":"blue"})");
  ASSERT_TRUE(c);
  // Nothing remembers keys the program does not know, so the next save loses them.
  EXPECT_EQ(encoded(*c).find("colour"), std::string::npos);
}

TEST(ConfigFile, APIAddressIsCheckedWhenRead) {
  // Plain http is accepted only for this machine itself. The host is compared whole, so
  // localhost.example.com is refused although it begins like an accepted name. A port must be a
  // number, and a percent sign must start a valid escape.
  const std::pair<const char*, bool> cases[] = {
      {"https://account.example", true},
      {"HTTPS://account.example/api", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:9", true},
      {"http://[::1]:8443", true},
      {"http://[::1]", true},
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"http://", false},
      {"https://", false},
      {"https:///path", false},
      {"https:account.example", false},
      {"ftp://account.example", false},
      {"account.example", false},
      {"https://acc ount.example", false},
      {"https://account.example:port", false},
      {"https://account.example/%zz", false},
      {"https://account.example\n", false},
      {"", false},
  };
  for (const auto& [api, valid] : cases) {
    EXPECT_EQ(ValidAPI(api), valid) << api;
    Json doc = {{"api", api}};
    auto c = DecodeConfig(EncodeJSON(doc));
    // A bad address does not make the document unreadable. Decoding succeeds and the default
    // address takes its place.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api, valid ? std::string(api) : std::string(DefaultAPI)) << api;
  }
}

TEST(ConfigFile, OwnAPIIsPinned) {
  // Taken from the program's own constant, so the cases follow if the site's name changes.
  const std::string site(SiteHost);
  // The host must be the site or end in a dot and the site: evil put straight in front matches as
  // text but not as a name. One trailing dot is allowed and two are not, and the scheme must be
  // https.
  const std::pair<std::string, bool> cases[] = {
      {"https://" + site, true},
      {"https://api." + site + "/v1", true},
      {"https://API." + ToUpper(site) + ".", true},  // letter case and a trailing dot
      {"https://" + site + ":8443", true},
      {"https://" + site + "..", false},
      {"https://evil" + site, false},
      {"https://" + site + ".evil.example", false},
      {"http://" + site, false},
      {"http://localhost:8080", false},
      {"https://account.example", false},
      {"https://%zz", true},  // unparsable: pinned
  };
  for (const auto& [api, pinned] : cases) EXPECT_EQ(IsOwnAPI(api), pinned) << api;
}

TEST(ConfigFile, PreviousDNSKeptAsWritten) {
  // Member order and number text survive; only white space goes.
  auto c = DecodeConfig(R"({"previousDns": { "b/2" : [ "10.0.0.1" ],
      "a/23": [], "n": 1.50, "esc": "\u003c\"x\"" }, "token": "t"})");
  ASSERT_TRUE(c) << c.error().message();
  // The number stays 1.50 and the escape stays an escape, so the text was copied and not written
  // out again from parsed values.
  EXPECT_EQ(c->previous_dns, R"({"b/2":["10.0.0.1"],"a/23":[],"n":1.50,"esc":"\u003c\"x\""})");

  TempDir dir;
  ASSERT_TRUE(c->Save(dir.path()));
  auto again = Load(dir.path());
  ASSERT_TRUE(again);
  // Saving indented the record, so this shows that the layout is taken away again and nothing else
  // is.
  EXPECT_EQ(again->previous_dns, c->previous_dns);

  // Repeated and differently cased names pick the same member as every
  // other field does; null is no record.
  const std::pair<const char*, const char*> picks[] = {
      {R"({"previousDns":[1],"previousDns":[2]})", "[2]"},
      {R"({"previousDns":[1],"PreviousDNS":[2]})", "[1]"},
      {R"({"PreviousDNS":[1],"previousdns":[2],"PreviousDNS":null})", "[2]"},
      {R"({"previousDns":null,"PreviousDNS":[2]})", ""},
  };
  // Of two members with the exact name the later one counts. The exact name wins over a
  // differently cased one even when its value is null, so the last case gives no record at all.
  for (const auto& [doc, want] : picks) {
    auto p = DecodeConfig(doc);
    ASSERT_TRUE(p) << doc;
    EXPECT_EQ(p->previous_dns, want) << doc;
  }

  // HTML characters in the record are escaped like every other text.
  Config h;
  // These characters are valid inside a JSON string, so the record is accepted and only their
  // spelling changes in the file.
  h.previous_dns = R"(["<a&b>"])";
  EXPECT_TRUE(encoded(h).ends_with("\"previousDns\": [\n    \"\\u003ca\\u0026b\\u003e\"\n  ]\n}"));

  // A record that is not JSON cannot be written, and nothing is replaced.
  WriteText(dir / "config.json", "{\"token\":\"keep\"}");
  Config bad;
  // The bracket and the brace are never closed, so the record cannot be placed into the document.
  bad.previous_dns = "{\"12/2\":[";
  EXPECT_FALSE(bad.Save(dir.path()));
  // The file written above serves as a witness: a refused save must leave its bytes as they were.
  EXPECT_EQ(ReadText(dir / "config.json"), "{\"token\":\"keep\"}");

  // Size is bounded both ways: a deep record used to grow by its depth
  // squared in the indented file (40 KB became 800 MB).
  Config deep;
  // The brackets balance, so this is valid JSON of 40,000 bytes and the refusal does not come from
  // its syntax.
  deep.previous_dns = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(deep.Save(dir.path()));
  Config big;
  // Two characters on each side make this four longer than the limit. The record that fits,
  // further down, has four fewer inside and so meets the limit exactly, which is still allowed.
  big.previous_dns = "[\"" + std::string(Config::kMaxPreviousDNS, 'x') + "\"]";
  EXPECT_FALSE(big.Save(dir.path()));
  EXPECT_EQ(ReadText(dir / "config.json"), "{\"token\":\"keep\"}");
  // Reading applies the limit too, so a file edited by hand cannot bring in a record that could
  // not be saved again.
  EXPECT_FALSE(DecodeConfig("{\"previousDns\":" + big.previous_dns + "}"));
  Config fits;
  fits.previous_dns = "[\"" + std::string(Config::kMaxPreviousDNS - 4, 'x') + "\"]";
  EXPECT_TRUE(fits.Save(dir.path()));
}

TEST(ConfigFile, SaveWritesPrivateFilesAndKeepsTheLastGoodBackup) {
  TempDir dir;
  auto sub = dir / "state";
  Config a;
  a.token = "a";
  // The directory does not exist yet; Save creates it, open to its owner alone.
  ASSERT_TRUE(a.Save(sub));
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sub / "config.json").c_str(), &st), 0);
  // The file holds the account token, so others on the machine may not read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(sub / "config.json.bak"));  // nothing to back up yet

  Config b;
  b.token = "b";
  ASSERT_TRUE(b.Save(sub));
  const std::string bak = ReadText(sub / "config.json.bak");
  // The backup is the exact text of the file that was replaced, one save behind the current one.
  EXPECT_EQ(bak, encoded(a));
  // No temporary file may stay behind after a save that succeeded.
  EXPECT_FALSE(std::filesystem::exists(sub / "config.json.tmp"));

  // Saving over damage leaves the good backup alone.
  WriteText(sub / "config.json", "{\"token\":");
  Config c;
  c.token = "c";
  ASSERT_TRUE(c.Save(sub));
  EXPECT_EQ(ReadText(sub / "config.json.bak"), bak);
  EXPECT_EQ(ReadText(sub / "config.json"), encoded(c));
}

TEST(ConfigFile, LoadRecovers) {
  Config good;
  good.token = "good";
  {
    SCOPED_TRACE("missing file: defaults, the backup is not consulted");
    TempDir dir;
    WriteText(dir / "config.json.bak", encoded(good));
    auto c = Load(dir.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "");
  }
  {
    SCOPED_TRACE("damaged file: the backup, damage kept, file left alone");
    TempDir dir;
    WriteText(dir / "config.json", "{");
    WriteText(dir / "config.json.bak", encoded(good));
    // Receives a sentence about what was found and what was loaded instead, for the caller to pass
    // on.
    std::string note;
    auto c = Load(dir.path(), &note);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "good");
    EXPECT_EQ(ReadText(dir / "config.json.damaged"), "{");
    // Loading does not repair the file: it stays as it was until the next save.
    EXPECT_EQ(ReadText(dir / "config.json"), "{");
    EXPECT_NE(note.find("kept it as " + (dir / "config.json.damaged").string() + " and loaded the backup " +
                        (dir / "config.json.bak").string()),
              std::string::npos)
        << note;
  }
  {
    SCOPED_TRACE("damaged file and damaged backup: defaults");
    TempDir dir;
    // This is valid JSON but not an object, which counts as damage just like text that does not
    // parse.
    WriteText(dir / "config.json", "[1]");
    WriteText(dir / "config.json.bak", "nope");
    std::string note;
    auto c = Load(dir.path(), &note);
    ASSERT_TRUE(c);
    EXPECT_EQ(encoded(*c), encoded(Config{}));
    EXPECT_TRUE(note.ends_with(" and loaded the defaults")) << note;
    // Emptied first, so that finding it empty afterwards shows that Load wrote nothing.
    note.clear();
    WriteText(dir / "config.json", encoded(good));
    ASSERT_TRUE(Load(dir.path(), &note));
    EXPECT_EQ(note, "") << "nothing to say about a sound file";
  }
  {
    SCOPED_TRACE("other read errors are reported");
    TempDir dir;
    // A directory in place of the file exists but cannot be read as one. That is neither a missing
    // file nor damage, so Load returns an error instead of defaults, and the hash is empty.
    std::filesystem::create_directory(dir / "config.json");
    EXPECT_FALSE(Load(dir.path()));
    EXPECT_EQ(FileHash(dir.path()), "");
  }
}

TEST(ConfigFile, FileCutAnywhereLoadsBackupOrDefaults) {
  TempDir dir;
  Config old = fullConfig();
  old.token = "old";
  Config cur = fullConfig();
  cur.token = "current";
  // The second save moves this first configuration into the backup. The two differ in their token,
  // so the loop can tell which one was loaded.
  ASSERT_TRUE(old.Save(dir.path()));
  ASSERT_TRUE(cur.Save(dir.path()));
  const std::string whole = ReadText(dir / "config.json");
  const std::string backup = ReadText(dir / "config.json.bak");
  ASSERT_EQ(backup, encoded(old));

  TempDir bare;  // the same without a backup
  // Runs from an empty file to one lacking its last byte. The full text ends with the closing
  // brace and no newline, so no shorter part of it is complete JSON.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::string part = whole.substr(0, cut);
    WriteText(dir / "config.json", part);
    auto c = Load(dir.path());
    ASSERT_TRUE(c) << cut;
    ASSERT_EQ(encoded(*c), backup) << "cut at " << cut;
    // Each round replaces the damaged copy of the round before, so it always holds the latest
    // damage.
    ASSERT_EQ(ReadText(dir / "config.json.damaged"), part) << cut;

    // With no backup to turn to, the same damage must give the defaults and still no error.
    WriteText(bare / "config.json", part);
    auto d = Load(bare.path());
    ASSERT_TRUE(d) << cut;
    ASSERT_EQ(encoded(*d), encoded(Config{})) << "cut at " << cut;
  }
  // A save after all that still keeps the last good configuration as backup.
  ASSERT_TRUE(cur.Save(dir.path()));
  EXPECT_EQ(ReadText(dir / "config.json.bak"), backup);
}

// The agent's own copy: what its saves keep, what a command's save backs up,
// and what a damaged file loads.
TEST(ConfigFile, OwnCopyIsTheBackupAndTheRecovery) {
  TempDir dir;
  Config a = fullConfig();
  a.token = "agent-a";
  Config b = fullConfig();
  b.token = "agent-b";
  // Writes the configuration file and the agent's copy beside it, and returns the hash of the
  // configuration file.
  auto saved = SaveOwn(dir.path(), encoded(a));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, FileHash(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.bak")) << "nothing of the agent's before";
  ASSERT_TRUE(SaveOwn(dir.path(), encoded(b)));
  auto own = ReadOwnCopy(dir.path());
  // Two layers again: the read must succeed, and there must be a copy.
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->bytes, encoded(b));
  // The copy also records the hash of the configuration the agent saved before it.
  EXPECT_EQ((*own)->previous, HashBytes(encoded(a)));
  EXPECT_EQ(ReadText(dir / "config.json.bak"), encoded(a));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json.agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An edit the agent has not judged never becomes the backup: a command's
  // save over it backs up the agent's copy.
  Config edit = b;
  edit.token.clear();
  // An ordinary save, so the file changes but the agent's copy still holds the configuration with
  // token agent-b.
  ASSERT_TRUE(edit.Save(dir.path()));
  Config cmd = b;
  cmd.router = false;
  ASSERT_TRUE(cmd.Save(dir.path()));
  EXPECT_EQ(ReadText(dir / "config.json.bak"), encoded(b));

  // Damage loads the agent's copy before the older backup.
  WriteText(dir / "config.json", "{");
  std::string note;
  auto c = Load(dir.path(), &note);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "agent-b");
  // The backup and the agent's copy both hold token agent-b here, so the token alone does not tell
  // them apart. The note does.
  EXPECT_NE(note.find("the agent's own copy"), std::string::npos) << note;

  // Replace leaves no older configuration anywhere.
  Config gone = fullConfig();
  gone.token.clear();
  // The configuration being replaced still holds a token. This mode writes the new text to the
  // backup as well, so the token does not live on there.
  ASSERT_TRUE(SaveOwn(dir.path(), encoded(gone), Config::Backup::Replace));
  EXPECT_EQ(ReadText(dir / "config.json.bak"), encoded(gone));
}

TEST(ConfigFile, OwnCopyThatDoesNotReadBackIsAnError) {
  TempDir dir;
  // Having no copy is a success with nothing in it, which differs from a copy that cannot be
  // trusted.
  EXPECT_FALSE(*ReadOwnCopy(dir.path())) << "none yet";
  ASSERT_TRUE(SaveOwn(dir.path(), "{}"));
  std::string whole = ReadText(dir / "config.json.agent");
  // Cut in half, the wrong kind of JSON, and the right shape with a hash that does not match its
  // configuration text.
  for (const std::string& bad : {whole.substr(0, whole.size() / 2), std::string("[]"),
                                 std::string(R"({"sha256":"00","previous":"","config":"{}"})")}) {
    WriteText(dir / "config.json.agent", bad);
    // Must be an error and not an empty result, or damage would look the same as an agent that has
    // never saved.
    EXPECT_FALSE(ReadOwnCopy(dir.path())) << bad;
  }
}

}  // namespace
}  // namespace vigrel::config
