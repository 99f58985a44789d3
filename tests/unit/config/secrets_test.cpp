/*
 * Checks how a PIN is stored and verified and how an uninstall code is matched. SetPin fills salt,
 * hash and scheme name together, and CheckPin works from those three, treating an empty scheme
 * name as the older hash form. setPinWith takes its random source and derivation as arguments, so
 * a test can make either fail or give predictable output. CheckUninstallCode compares a typed code
 * with a salted hash up to and including the expiry time.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/kdf.h"
#include "core/strings.h"

namespace vigrel::config {
namespace {

// Reference values computed independently (scrypt N=32768 r=8 p=1, 32 bytes,
// salt = the salt text's bytes).
constexpr std::string_view kPinSalt = "00112233445566778899aabbccddeeff";
constexpr std::string_view kPin1234 = "f6dd8173d23c76b1e9d2e94941df767e84864e5e965d5437b436317c9ecda2d5";
constexpr std::string_view kCodeSalt = "codesalt";
constexpr std::string_view kCodeHash = "98b344715e5e3e17e6845e7ecb8b768b6ce65bbccdc0ea9801303ed2fd251af8";

TEST(Pin, DeriveAndLegacyHash) {
  EXPECT_EQ(derive("1234", kPinSalt), kPin1234);
  EXPECT_EQ(legacyHash("abc", "1234"), "1755a2d5b309d75bede226f2b6cf858bb14287b917e76ad3b943de0dda4683fb");
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: strings of different length are unequal.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

TEST(Pin, SetAndCheck) {
  Config c;
  EXPECT_FALSE(c.HasPin());
  EXPECT_TRUE(c.CheckPin("anything"));  // no PIN: everything passes

  ASSERT_TRUE(c.SetPin("2468"));
  EXPECT_TRUE(c.HasPin());
  EXPECT_EQ(c.pin_kdf, "scrypt1");
  // Sizes count hex digits, two per byte: a 16-byte salt gives 32 and the 32-byte scrypt result
  // gives 64.
  EXPECT_EQ(c.pin_salt.size(), 32u);
  EXPECT_EQ(c.pin_hash.size(), 64u);
  std::string raw;
  EXPECT_TRUE(HexDecode(c.pin_salt, raw));
  EXPECT_EQ(c.pin_hash, derive("2468", c.pin_salt));
  EXPECT_TRUE(c.CheckPin("2468"));
  EXPECT_FALSE(c.CheckPin("2469"));

  // An empty PIN removes protection. All three fields must go together, because an old hash left
  // behind would no longer fit its salt.
  ASSERT_TRUE(c.SetPin(""));
  EXPECT_TRUE(c.pin_salt.empty() && c.pin_hash.empty() && c.pin_kdf.empty());
}

TEST(Pin, OlderFormIsAcceptedAndReplacedBySetPin) {
  Config c;
  // pin_kdf stays empty here, which is what marks the older form.
  c.pin_salt = "abc";
  c.pin_hash = legacyHash("abc", "1234");
  EXPECT_TRUE(c.CheckPin("1234"));
  EXPECT_FALSE(c.CheckPin("12345"));
  ASSERT_TRUE(c.SetPin("1234"));
  EXPECT_EQ(c.pin_kdf, "scrypt1");
  EXPECT_NE(c.pin_salt, "abc");
  EXPECT_TRUE(c.CheckPin("1234"));
}

TEST(Pin, FailedSourcesLeaveThePinInPlace) {
  Config c;
  c.pin_salt = std::string(kPinSalt);
  c.pin_hash = std::string(kPin1234);
  c.pin_kdf = "scrypt1";
  auto noRandom = [](std::span<unsigned char>) { return false; };
  auto someRandom = [](std::span<unsigned char> b) {
    for (auto& x : b) x = 7;
    return true;
  };
  // An empty string is how a derivation reports failure, and it must not be stored as a hash.
  auto noKdf = [](std::string_view, std::string_view) { return std::string(); };
  EXPECT_FALSE(setPinWith(c, "9999", noRandom, derive));
  // Random bytes are available this time and the failure comes later, at the derivation. Writing
  // the new salt before that point would leave it beside the old hash, and the old PIN would stop
  // working.
  EXPECT_FALSE(setPinWith(c, "9999", someRandom, noKdf));
  EXPECT_EQ(c.pin_salt, kPinSalt);
  EXPECT_EQ(c.pin_hash, kPin1234);
  EXPECT_EQ(c.pin_kdf, "scrypt1");

  // The salt is the hex text of the random bytes.
  auto fakeKdf = [](std::string_view pin, std::string_view salt) { return std::string(pin) + "@" + std::string(salt); };
  ASSERT_TRUE(setPinWith(c, "9999", someRandom, fakeKdf));
  // Sixteen bytes of value 7 become "07" sixteen times, and the derivation receives this text, not
  // the raw bytes.
  EXPECT_EQ(c.pin_salt, "07070707070707070707070707070707");
  EXPECT_EQ(c.pin_hash, "9999@07070707070707070707070707070707");
}

TEST(UninstallCode, Normalize) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abcd-1234 efgh", "ABCD1234EFGH"},
      {"  x_y.z  ", "XYZ"},
      {"caf\u00e9", "CAF"},           // accented letters are dropped
      {"stra\u00dfe", "STRAE"},
      {"\u0131\u017f", "IS"},         // dotless i and long s upper-case to ASCII
      {"\u212a\uff21", ""},           // Kelvin sign and full-width A stay non-ASCII
      {"\xff" "1", "1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeCode(in), want) << in;
}

TEST(UninstallCode, Check) {
  const std::int64_t expires = 1'700'000'000'000;
  // The hash is given in upper case although derivation yields lower case, so the comparison must
  // ignore the case of hex digits.
  UninstallCheck check{std::string(kCodeSalt), ToUpper(kCodeHash), expires};
  EXPECT_TRUE(CheckUninstallCode(check, "abcd-1234", FromUnixMillis(expires)));  // the last valid moment
  EXPECT_FALSE(CheckUninstallCode(check, "abcd-1235", FromUnixMillis(expires - 1)));
  EXPECT_FALSE(CheckUninstallCode(check, "ABCD1234", FromUnixMillis(expires + 1)));
  EXPECT_FALSE(CheckUninstallCode(std::nullopt, "ABCD1234", FromUnixMillis(0)));
  UninstallCheck noHash{std::string(kCodeSalt), "", expires};
  EXPECT_FALSE(CheckUninstallCode(noHash, "ABCD1234", FromUnixMillis(0)));
  // An expiry of 0 does not mean unlimited: at 1 ms the check has already run out, even with the
  // right code.
  UninstallCheck never{std::string(kCodeSalt), std::string(kCodeHash), 0};
  EXPECT_FALSE(CheckUninstallCode(never, "ABCD1234", FromUnixMillis(1)));
}

}  // namespace
}  // namespace vigrel::config
