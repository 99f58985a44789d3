// Removal PIN and uninstall codes.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "config/config.h"
#include "config/kdf.h"
#include "core/strings.h"

namespace vigrel::config {
namespace {

constexpr std::uint64_t kScryptN = 32768;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::size_t kKeyBytes = 32;
// Hex encoding turns these 16 bytes into the 32 characters stored as pin_salt.
constexpr std::size_t kSaltBytes = 16;
// 128·r·N bytes of working memory (32 MiB) plus the small p·128·r block;
// OpenSSL's own default limit is exactly 32 MiB, which this just exceeds.
constexpr std::uint64_t kScryptMaxMem = 64ull << 20;
// In numbers: 1024 · 32770 + 1024 = 33,557,504 bytes, which is 3,072 over 32 MiB and well under
// the 64 MiB limit. Raising N or r must keep this true, or scrypt refuses to run and derive()
// returns an empty string.
static_assert(128 * kScryptR * (kScryptN + 2) + 128 * kScryptR * kScryptP < kScryptMaxMem);

bool systemRandom(std::span<unsigned char> buf) {
  return RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1;
}

}  // namespace

std::string derive(std::string_view secret, std::string_view salt) {
  std::array<unsigned char, kKeyBytes> key{};
  if (EVP_PBE_scrypt(secret.data(), secret.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), kScryptN, kScryptR, kScryptP, kScryptMaxMem, key.data(),
                     key.size()) != 1) {
    return {};
  }
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // OPENSSL_cleanse rather than memset, because clearing an array that is about to go out of scope
  // may be optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  return hex;
}

std::string legacyHash(std::string_view salt, std::string_view pin) {
  std::string input;
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // PIN in freed memory that the cleanse below never reaches.
  input.reserve(salt.size() + 1 + pin.size());
  input.append(salt).append(":").append(pin);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  OPENSSL_cleanse(input.data(), input.size());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be turned away
  // first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Salt and hash are built in locals and cfg is written only once both exist, so each failure
// return leaves the old PIN working.
Status setPinWith(Config& cfg, std::string_view pin, const RandomSource& random,
                  const KeyDerivation& kdf) {
  if (pin.empty()) {
    cfg.pin_salt.clear();
    cfg.pin_hash.clear();
    cfg.pin_kdf.clear();
    return Ok();
  }
  std::array<unsigned char, kSaltBytes> raw{};
  if (!random(raw)) return Failf("removal PIN: no random salt");
  std::string salt = HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::string hash = kdf(pin, salt);
  if (hash.empty()) return Failf("removal PIN: key derivation failed");
  cfg.pin_salt = std::move(salt);
  cfg.pin_hash = std::move(hash);
  // Has to change together with the hash: CheckPin picks the algorithm by this field, so a new
  // scrypt hash still marked as the older form would never match its PIN.
  cfg.pin_kdf = std::string(kPinKDF);
  return Ok();
}

Status Config::SetPin(std::string_view pin) { return setPinWith(*this, pin, systemRandom, derive); }

bool Config::CheckPin(std::string_view pin) const {
  if (pin_hash.empty()) return true;
  std::string candidate = pin_kdf == kPinKDF ? derive(pin, pin_salt) : legacyHash(pin_salt, pin);
  // A failed derivation is empty and so matches no stored hash.
  return !candidate.empty() && constantTimeEqual(candidate, pin_hash);
}

std::string NormalizeCode(std::string_view code) {
  std::string out;
  // DecodeRune sets len to the bytes it consumed, and that drives the loop forward. For example,
  // "ab-12 cd" comes out as "AB12CD".
  for (std::size_t i = 0, len = 0; i < code.size(); i += len) {
    char32_t r = ToUpperRune(DecodeRune(code, i, len));
    // The only characters outside ASCII whose upper case is an ASCII letter;
    // spelled out so the result does not hang on the C library's tables.
    if (r == U'\u0131') r = U'I';
    if (r == U'\u017F') r = U'S';
    if ((r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9')) out += static_cast<char>(r);
  }
  return out;
}

bool CheckUninstallCode(const std::optional<UninstallCheck>& check, std::string_view code,
                        WallTime at) {
  // The expiry moment itself still passes: with expires_at 5000 a check at 5000 goes on and one at
  // 5001 fails. Testing this first also spares the costly derivation.
  if (!check || check->hash.empty() || check->expires_at < UnixMillis(at)) return false;
  std::string candidate = derive(NormalizeCode(code), check->salt);
  // derive() gives lower-case hex, so a policy that carries its hash in upper case is folded
  // before comparing.
  return !candidate.empty() && constantTimeEqual(candidate, ToLower(check->hash));
}

}  // namespace vigrel::config
