/*
 * Checks which evidence lets a device go. A Release can carry a signed approval, a code together
 * with the signed policy that holds its hash, and a signed guardian document; one valid proof for
 * the given device is enough. Expiry is measured against the issue time inside the proof, not the
 * current time, so Releases needs no clock. The helpers sign every kind with one shared issue
 * time, which lets a table row vary a single condition.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace vigrel::config {
namespace {

using testing::SignJson;

constexpr std::string_view kCodeSalt = "codesalt";
// This matches the code ABCD1234 under kCodeSalt, so ABCD1235 in the table is a near miss.
constexpr std::string_view kCodeHash = "98b344715e5e3e17e6845e7ecb8b768b6ce65bbccdc0ea9801303ed2fd251af8";
constexpr std::int64_t kIssued = 1'700'000'000'000;

trust::Envelope approval(std::string device) {
  return SignJson({{"type", "uninstall"}, {"issuedAt", kIssued}, {"deviceId", std::move(device)}});
}

trust::Envelope policyWithCode(std::string device, std::int64_t code_expires) {
  return SignJson({{"type", "policy"},
                   {"issuedAt", kIssued},
                   {"deviceId", std::move(device)},
                   {"uninstall", {{"salt", kCodeSalt}, {"hash", kCodeHash}, {"expiresAt", code_expires}}}});
}

// The time is passed as Json so that a test can give null, which grants no permission, as well as
// a number.
trust::Envelope guardianDoc(std::string device, Json until) {
  return SignJson({{"type", "guardian"},
                   {"issuedAt", kIssued},
                   {"deviceId", std::move(device)},
                   {"guardian", {{"version", "g1"}, {"uninstallAllowedUntil", std::move(until)}}}});
}

TEST(Release, EachProofForThisDeviceOnly) {
  struct Case {
    const char* name;
    Release release;
    bool releases;
  };
  // The initializers run in the order approval, policy, code, guardian. The two time limits differ
  // at the edge: a code expiring exactly at kIssued still holds and fails one millisecond earlier,
  // whereas a guardian permission must end after kIssued.
  const Case cases[] = {
      {"nothing", Release{}, false},
      {"approval", Release{approval("dev-1"), {}, "", {}}, true},
      {"approval for another device", Release{approval("dev-2"), {}, "", {}}, false},
      {"approval of the wrong kind", Release{guardianDoc("dev-1", kIssued + 1), {}, "", {}}, false},
      // The code's check expired long ago but held when the policy was issued.
      {"code against its policy", Release{{}, policyWithCode("dev-1", kIssued), "ABCD1234", {}}, true},
      {"wrong code", Release{{}, policyWithCode("dev-1", kIssued), "ABCD1235", {}}, false},
      {"code expired at issue", Release{{}, policyWithCode("dev-1", kIssued - 1), "ABCD1234", {}}, false},
      {"code for another device", Release{{}, policyWithCode("dev-2", kIssued), "ABCD1234", {}}, false},
      {"policy without code", Release{{}, policyWithCode("dev-1", kIssued), "", {}}, false},
      {"guardian allows", Release{{}, {}, "", guardianDoc("dev-1", kIssued + 1)}, true},
      {"guardian permission ended at issue", Release{{}, {}, "", guardianDoc("dev-1", kIssued)}, false},
      {"guardian without permission", Release{{}, {}, "", guardianDoc("dev-1", nullptr)}, false},
      {"guardian for another device", Release{{}, {}, "", guardianDoc("dev-2", kIssued + 1)}, false},
      {"a forged proof next to a good one", Release{approval("dev-2"), {}, "", guardianDoc("dev-1", kIssued + 1)},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.release.Releases("dev-1"), c.releases) << c.name;

  // The approval names the empty device too, so a plain comparison of ids would match; the empty
  // id has to be refused separately.
  Release good{approval(""), {}, "", {}};
  EXPECT_FALSE(good.Releases(""));  // an empty device id is never released

  trust::Envelope forged = approval("dev-1");
  forged.sig = approval("dev-1x").sig;
  EXPECT_FALSE((Release{forged, {}, "", {}}).Releases("dev-1"));
}

TEST(Release, RoundTripsThroughTheFile) {
  Config c;
  // The guardian time of 5 lies long before the issue time and would release nothing; here it only
  // has to survive storage.
  c.release = Release{approval("dev-1"), policyWithCode("dev-1", kIssued), "ABCD1234", guardianDoc("dev-1", 5)};
  auto bytes = c.Encode();
  ASSERT_TRUE(bytes);
  auto back = DecodeConfig(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->release);
  EXPECT_EQ(back->release->code, "ABCD1234");
  EXPECT_EQ(back->release->approval->payload, c.release->approval->payload);
  EXPECT_EQ(back->release->guardian->sig, c.release->guardian->sig);
  // Encoding the decoded copy again must give the same bytes, which also covers the fields not
  // compared one by one.
  EXPECT_EQ(*back->Encode(), *bytes);
}

}  // namespace
}  // namespace vigrel::config
