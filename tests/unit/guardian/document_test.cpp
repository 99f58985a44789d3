/*
 * Checks how signed guardian documents are verified, saved and loaded back. Tests build the JSON
 * as text with doc(), sign it with one shared test key, and hand the envelope to Verify or Save.
 * The saved-copy tests then read the file back through Load, which has to come to the same verdict
 * as Verify, including for another device. File tests work in their own temporary directory, so
 * they can run in any order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "guardian/guardian.h"
#include "test_signer.h"

using namespace vigrel;
using namespace vigrel::guardian;
namespace fs = std::filesystem;

namespace {

// The key file is read on the first call and kept for the rest of the run. If the key can't be
// loaded, the constructor throws inside the test that asked, not during static initialization.
const testsupport::TestSigner& signer() {
  static const testsupport::TestSigner s;
  return s;
}

// Plain text substitution with no escaping: guardian_json goes in raw, so callers can pass objects
// with wrongly typed fields. Doubled braces are fmt's way to write one literal brace. The device
// and type must not contain quotes, or the result is no longer JSON.
std::string doc(std::string_view device, std::string_view guardian_json,
                std::string_view type = "guardian", std::int64_t issued = 1700000000000) {
  return fmt::format(R"({{"type":"{}","issuedAt":{},"deviceId":"{}","guardian":{}}})", type,
                     issued, device, guardian_json);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "guardian-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t modeOf(const fs::path& p) {
  // Zeroed, so a path that can't be read gives mode 0 and fails the comparison in the test.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

TEST(Verify, DecodesTheSignedPolicy) {
  // Besides ordinary values, the policy holds a null in a list, in a map and in place of a number,
  // leaves out formWarnings, and has a key the decoder doesn't know, which must not fail the
  // document.
  const char* policy = R"({
    "version": "v7", "poll": 20,
    "person": {"id": "p1", "name": "Mia"},
    "block": ["games.example"], "safeSearch": true,
    "pause": {"mode": "bedtime", "reason": "", "until": 1700000600000},
    "restrict": [{"category": "video", "reason": "Enough video."}, null],
    "timeHosts": {"video": ["tube.example"], "games": null},
    "essential": ["school.example"],
    "grants": [{"host": "a.example", "until": null}, {"host": "b.example", "until": 5}],
    "refreshAt": 1700000060000, "uninstallAllowedUntil": null,
    "somethingNew": {"ignored": true}
  })";
  auto r = Verify(signer().Sign(doc("dev-1", policy)), "dev-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->issued_at, 1700000000000);
  const Policy& p = *r->policy;
  EXPECT_EQ(p.version, "v7");
  EXPECT_EQ(p.poll, 20);
  ASSERT_TRUE(p.person);
  EXPECT_EQ(p.person->name, "Mia");
  EXPECT_EQ(p.block, std::vector<std::string>{"games.example"});
  EXPECT_EQ(p.safe_search, true);
  // An absent setting stays unset, which is distinct from false.
  EXPECT_EQ(p.form_warnings, std::nullopt);
  ASSERT_TRUE(p.pause);
  EXPECT_EQ(p.pause->mode, "bedtime");
  EXPECT_EQ(p.pause->until, 1700000600000);
  ASSERT_EQ(p.restrict.size(), 2u);
  EXPECT_EQ(p.restrict[0].reason, "Enough video.");
  // The null entry keeps its place as a default item, so the list has two entries.
  EXPECT_EQ(p.restrict[1].category, "");
  EXPECT_EQ(p.time_hosts.at("video"), std::vector<std::string>{"tube.example"});
  // A null list still creates its key; at() would throw if the entry had been dropped.
  EXPECT_TRUE(p.time_hosts.at("games").empty());
  ASSERT_EQ(p.grants.size(), 2u);
  // A null time decodes as no time at all, while the second grant keeps its 5.
  EXPECT_EQ(p.grants[0].until, std::nullopt);
  EXPECT_EQ(p.grants[1].until, 5);
  EXPECT_EQ(p.refresh_at, 1700000060000);
  EXPECT_EQ(p.uninstall_allowed_until, std::nullopt);

  // A document without a policy object is an empty policy, still in force.
  auto empty = Verify(signer().Sign(R"({"type":"guardian","issuedAt":1,"deviceId":"dev-1"})"), "dev-1");
  ASSERT_TRUE(empty);
  ASSERT_NE(empty->policy, nullptr);
  EXPECT_TRUE(empty->policy->grants.empty());
}

TEST(Verify, OnlyForThisDevice) {
  struct Case {
    std::string doc_device, ours;
  } cases[] = {{"dev-1", "dev-2"}, {"dev-1", ""}, {"", ""}, {"dev-1", "DEV-1"}};
  for (const auto& c : cases) {
    auto r = Verify(signer().Sign(doc(c.doc_device, "{}")), c.ours);
    ASSERT_FALSE(r) << c.doc_device << " / " << c.ours;
    EXPECT_EQ(r.error().message(), "guardian policy is for another device");
    EXPECT_TRUE(Is(r.error(), ErrOtherDevice));
  }
}

TEST(Verify, SignatureKindAndDecodingErrorsComeThrough) {
  auto good = signer().Sign(doc("dev-1", R"({"version":"1"})"));

  EXPECT_TRUE(Is(Verify(nullptr, "dev-1").error(), trust::ErrNotSigned));

  auto forged = good;
  // Takes the payload of a second properly signed document and keeps the first one's signature.
  // Both payloads are well formed, so the signature check is what has to refuse the mix.
  forged.payload = signer().Sign(doc("dev-1", R"({"version":"2"})")).payload;
  EXPECT_TRUE(Is(Verify(forged, "dev-1").error(), trust::ErrBadSignature));

  // The signature and the device both match here, so the refusal can come from the type alone.
  auto other_kind = Verify(signer().Sign(doc("dev-1", "{}", "policy")), "dev-1");
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().message(), R"(signed document is a "policy", not a "guardian")");

  // Each row has one value of the wrong type: a fraction for a whole number, an object for a list,
  // a string for a list, and a string for an object.
  for (const char* bad : {R"({"poll": 1.5})", R"({"grants": {"host": "x"}})",
                          R"({"timeHosts": {"video": "tube.example"}})", R"({"pause": "on"})"}) {
    auto r = Verify(signer().Sign(doc("dev-1", bad)), "dev-1");
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(Is(r.error(), ErrOtherDevice)) << bad;
  }
}

TEST(SavedCopy, SaveLoadAndRemove) {
  TempDir tmp;
  // This directory doesn't exist yet; Save has to create it, and with mode 0700.
  const fs::path dir = tmp.path() / "state";
  auto env = signer().Sign(doc("dev-1", R"({"version":"v3","block":["x.example"]})", "guardian", 42));

  ASSERT_TRUE(Save(dir, &env));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "guardian.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "guardian.json.tmp"));
  // The envelope is kept exactly as it came, under "signed".
  auto saved = ParseJSON(*ReadFile(dir / "guardian.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["signed"]["payload"], env.payload);
  EXPECT_EQ((*saved)["signed"]["sig"], env.sig);
  EXPECT_EQ((*saved)["signed"]["kid"], "k1");

  auto loaded = Load(dir, "dev-1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(loaded->policy, nullptr);
  EXPECT_EQ(loaded->policy->version, "v3");
  EXPECT_EQ(loaded->issued_at, 42);
  // The device check applies to the saved copy too, so a file carried over from another device is
  // refused.
  EXPECT_TRUE(Is(Load(dir, "dev-2").error(), ErrOtherDevice));

  ASSERT_TRUE(Save(dir, nullptr));
  EXPECT_FALSE(fs::exists(dir / "guardian.json"));
  auto none = Load(dir, "dev-1");
  ASSERT_TRUE(none);
  // Having no file is a success with a null policy. Callers have to test the pointer, since the
  // result itself carries no error.
  EXPECT_EQ(none->policy, nullptr);
  EXPECT_EQ(none->issued_at, 0);
  EXPECT_TRUE(Save(dir, nullptr));  // already gone: fine
}

TEST(SavedCopy, IsVerifiedAgainOnEveryLoad) {
  TempDir tmp;
  auto env = signer().Sign(doc("dev-1", R"({"pause":{"mode":"","reason":"","until":null}})"));
  ASSERT_TRUE(Save(tmp.path(), &env));
  // A hand edit that lifts the pause breaks the signature.
  auto edited = env;
  // Encoded with the same flags as the signer uses, so the payload still decodes and just the
  // signature no longer fits.
  edited.payload = Base64Encode(doc("dev-1", "{}"), true, false);
  Json j = Json::object();
  j["signed"] = trust::ToJson(edited);
  // Written directly and not through Save, as a hand edit would be.
  ASSERT_TRUE(WriteFileAtomic(tmp.path() / "guardian.json", EncodeJSON(j)));
  EXPECT_TRUE(Is(Load(tmp.path(), "dev-1").error(), trust::ErrBadSignature));
}

TEST(SavedCopy, UnsignedOrUnreadableContent) {
  // Covers text that isn't JSON, JSON of the wrong shape, a policy in the clear without an
  // envelope, and a good object followed by stray text. They share one message, whatever made the
  // content unusable.
  for (const char* content : {"not json", "", "{}", R"({"signed":null})", "[1]", R"({"signed":"x"})",
                              R"({"guardian":{"version":"1"}})", R"({"signed":{}} trailing)"}) {
    TempDir tmp;
    ASSERT_TRUE(WriteFileAtomic(tmp.path() / "guardian.json", content));
    auto r = Load(tmp.path(), "dev-1");
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().message(), "saved guardian policy isn't signed; ignoring it") << content;
  }
  {
    TempDir tmp;
    // Here "signed" is an object, though an empty one, and the error is the one Verify gives for a
    // missing envelope.
    ASSERT_TRUE(WriteFileAtomic(tmp.path() / "guardian.json", R"({"signed":{}})"));
    EXPECT_TRUE(Is(Load(tmp.path(), "dev-1").error(), trust::ErrNotSigned));
  }
  {
    TempDir tmp;  // a read error is returned as it is, not taken for "no file"
    // A directory in the file's place makes the read fail even for root, which removing
    // permissions would not.
    fs::create_directory(tmp.path() / "guardian.json");
    auto r = Load(tmp.path(), "dev-1");
    ASSERT_FALSE(r);
    EXPECT_FALSE(Is(r.error(), ErrSavedUnsigned));
  }
}

}  // namespace
