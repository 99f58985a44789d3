/*
 * Follows a signed policy from its envelope into a Config and on to the settings in force.
 * DecodePolicy checks signature, kind and device; AcceptPolicy also refuses an older issue time,
 * then stores the envelope and takes over its settings and device name. Effective and
 * EffectiveSettings decide from the token, the stored envelope and local_only what applies now.
 * Documents are built as JSON and signed with the test key, so a test can change one field and
 * sign again.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace vigrel::config {
namespace {

using testing::SignJson;

// Only gambling is named under settings, so a test can tell a value set by the policy from a
// default.
Json policyDoc(std::int64_t issued_at, std::string device_id = "dev-1") {
  return Json{{"type", "policy"},
              {"issuedAt", issued_at},
              {"expiresAt", 0},
              {"deviceId", std::move(device_id)},
              {"deviceName", "Kitchen PC"},
              {"settings", {{"gambling", false}}},
              {"interval", 600},
              {"heartbeat", 120},
              {"uninstall", nullptr},
              {"features", {{"firewall", false}, {"hostsRepair", true}}}};
}

// Both fields matter: a stored policy is in use only with a token, and the id matches the default
// device of policyDoc.
Config connected() {
  Config c;
  c.token = "tok";
  c.device_id = "dev-1";
  return c;
}

TEST(Policy, DecodeVerifiesKindAndDevice) {
  Config c = connected();
  auto p = c.DecodePolicy(SignJson(policyDoc(1000)));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->issued_at, 1000);
  EXPECT_EQ(p->interval, 600);
  EXPECT_FALSE(p->settings.gambling);
  EXPECT_TRUE(p->settings.adult && p->settings.vpn);  // left out: defaults
  EXPECT_FALSE(p->uninstall);
  EXPECT_FALSE(p->Feature("firewall"));
  EXPECT_TRUE(p->Feature("hostsRepair"));
  EXPECT_TRUE(p->Feature("downloadScan"));  // not named: on

  auto other = c.DecodePolicy(SignJson(policyDoc(1000, "dev-2")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "policy is for another device");

  Config fresh;  // no device id yet: any device is accepted
  EXPECT_TRUE(fresh.DecodePolicy(SignJson(policyDoc(1000, "dev-2"))));

  EXPECT_TRUE(Is(c.DecodePolicy(nullptr).error(), trust::ErrNotSigned));
  trust::Envelope forged = SignJson(policyDoc(1000));
  // Payload and signature each come from a properly signed document but not from the same one, so
  // only verifying the two together can refuse it.
  forged.payload = testsupport::Sign(EncodeJSON(policyDoc(2000))).payload;
  EXPECT_TRUE(Is(c.DecodePolicy(forged).error(), trust::ErrBadSignature));
  Json guardian = policyDoc(1000);
  // The type is changed before signing, so the signature holds and the kind alone causes the
  // refusal.
  guardian["type"] = "guardian";
  auto wrong_kind = c.DecodePolicy(SignJson(guardian));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message(), R"(signed document is a "guardian", not a "policy")");
}

TEST(Policy, AcceptRefusesRollbackOnly) {
  Config c = connected();
  c.device_name = "old name";
  auto first = c.AcceptPolicy(SignJson(policyDoc(5000)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(c.device_name, "Kitchen PC");
  EXPECT_FALSE(c.settings.gambling);
  ASSERT_TRUE(c.policy);

  Json same = policyDoc(5000);
  same["deviceName"] = "";
  // New settings replace the old ones instead of merging: gambling is not named here, so it
  // returns to its default of true.
  same["settings"] = {{"adult", false}};
  ASSERT_TRUE(c.AcceptPolicy(SignJson(same)));  // equal issue time is fine
  EXPECT_EQ(c.device_name, "Kitchen PC");       // an empty name is not stored
  EXPECT_FALSE(c.settings.adult);
  EXPECT_TRUE(c.settings.gambling);

  const std::string before = *c.Encode();
  auto older = c.AcceptPolicy(SignJson(policyDoc(4999)));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(), "policy is older than the one in use (rollback refused)");
  // At 9000 this policy is newer than the one in use, so the device id is the only ground for
  // refusing it.
  auto elsewhere = c.AcceptPolicy(SignJson(policyDoc(9000, "dev-2")));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(*c.Encode(), before);  // refusals change nothing

  // Without a token the stored policy is not in use, so nothing is older.
  c.token.clear();
  EXPECT_TRUE(c.AcceptPolicy(SignJson(policyDoc(1))));
}

TEST(Policy, EffectiveSettings) {
  Config c = connected();
  ASSERT_TRUE(c.AcceptPolicy(SignJson(policyDoc(5000))));
  ASSERT_TRUE(c.Effective());
  EXPECT_FALSE(c.EffectiveSettings().gambling);

  c.local_only = true;
  // The policy turns gambling off and leaves adult on, while the local settings do the reverse, so
  // the two checks below show which source was used.
  c.local_settings.adult = false;
  EXPECT_FALSE(c.EffectiveSettings().adult);
  EXPECT_TRUE(c.EffectiveSettings().gambling);  // local settings, not the policy's

  c.local_only = false;
  c.token.clear();  // a stored policy without a token is never used
  EXPECT_FALSE(c.Effective());
  // Defaults apply now: neither the policy's gambling value nor the local adult value shows
  // through.
  EXPECT_TRUE(c.EffectiveSettings().gambling);
  EXPECT_TRUE(c.EffectiveSettings().adult);

  c.token = "tok";
  // Acceptance is not remembered as proof. The stored envelope is verified again on use, so a
  // damaged signature puts the policy out of use even with the token back.
  c.policy->sig = "AAAA";
  EXPECT_FALSE(c.Effective());
}

TEST(Policy, LocalOnlyNeedsARelease) {
  Config c = connected();
  EXPECT_TRUE(c.LocalOnlyAllowed());
  c.local_only = true;
  EXPECT_FALSE(c.LocalOnlyAllowed());
  c.release = Release{SignJson({{"type", "uninstall"}, {"issuedAt", 1}, {"deviceId", "dev-1"}}), std::nullopt, "",
                      std::nullopt};
  EXPECT_TRUE(c.LocalOnlyAllowed());
  c.release->approval = SignJson({{"type", "uninstall"}, {"issuedAt", 1}, {"deviceId", "dev-2"}});
  EXPECT_FALSE(c.LocalOnlyAllowed());
  // The approval still names dev-2, and Releases refuses an empty id, so a device without an id
  // must be allowed without regard to its release.
  c.device_id.clear();
  EXPECT_TRUE(c.LocalOnlyAllowed());
}

TEST(Policy, DocumentRoundTrip) {
  Policy p;
  p.type = "policy";
  p.issued_at = 42;
  p.device_id = "d";
  p.uninstall = UninstallCheck{"s", "h", 7};
  p.features = {{"autoUpdate", false}};
  p.settings.vpn = false;
  Policy back;
  ASSERT_TRUE(FromJson(ToJson(p), back));
  EXPECT_EQ(EncodeJSON(ToJson(back)), EncodeJSON(ToJson(p)));
  Policy bad;
  // One value of the wrong type fails the whole decode, even when nested: a string where a feature
  // needs a bool, or where uninstall needs an object.
  EXPECT_FALSE(FromJson(Json{{"features", {{"firewall", "off"}}}}, bad));
  EXPECT_FALSE(FromJson(Json{{"uninstall", "x"}}, bad));
}

}  // namespace
}  // namespace vigrel::config
