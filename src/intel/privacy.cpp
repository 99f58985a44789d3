/*
 * Turns host names into keyed hashes and picks, for each block, whether the name or its hash is
 * sent. Keys travel as hex text: NewKey draws one, DerivedKey computes one, and HashHost decodes
 * the text back to bytes before use. Outgoing needs the hash just for categories found in the
 * settings' private list.
 */
#include "intel/privacy.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/findings.h"
#include "core/strings.h"

namespace vigrel::intel {

std::string NewKey() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // Without a working random source no key can be trusted; this cannot
    // happen on a sane system.
    std::fputs("intel: the system's random source failed\n", stderr);
    std::abort();
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// The secret is the HMAC key and the fixed line plus context is the message, so changing either
// text changes every key derived.
std::string DerivedKey(std::string_view secret, std::string_view context) {
  const std::string data = "lumivale-vigrel host key\n" + std::string(context);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HashHost(std::string_view key, std::string_view host) {
  std::string k;
  // The assignment also replaces whatever a failed decode left in k.
  if (!HexDecode(key, k) || k.empty()) k = std::string(key);
  // Spellings that normalise to the same name must share one hash, or blocks of one host would not
  // group.
  std::string name = rules::Normalize(host);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), md, &len);
  // Keeps 8 of the digest's 32 bytes.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len)).substr(0, 16);
}

std::pair<std::string, std::string> Outgoing(std::string_view key, std::string_view host,
                                             std::string_view category,
                                             const rules::Settings& settings) {
  // Tested before the private list, so listing this category there has no effect.
  if (category == category::kBypass) return {std::string(host), ""};
  const auto& priv = settings.private_categories;
  if (std::find(priv.begin(), priv.end(), category) != priv.end()) {
    return {"", HashHost(key, host)};
  }
  return {std::string(host), ""};
}

}  // namespace vigrel::intel
