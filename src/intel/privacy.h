#pragma once
// Private host hashing: blocks in categories the account holder marked
// private are reported with a keyed hash in place of the host, so the
// account can count and group them without reading them, and hashes of two
// devices cannot be compared.
#include <string>
#include <string_view>
#include <utility>

#include "rules/rules.h"

namespace vigrel::intel {

// A new device key: 32 random bytes as 64 lower-case hex characters.
std::string NewKey();

// A device key derived from a secret of the machine, the same at every start
// (for a configuration that cannot be stored): HMAC-SHA-256 of context,
// as 64 lower-case hex characters.
std::string DerivedKey(std::string_view secret, std::string_view context);

// The first 16 hex characters of HMAC-SHA-256 over the normalised host,
// keyed with the key's hex decoding (or, when key is not hex or decodes to
// nothing, with the key text itself).
std::string HashHost(std::string_view key, std::string_view host);

// What leaves the device for one block: (host, "") or ("", hash). Bypass
// blocks always travel with their host.
std::pair<std::string, std::string> Outgoing(std::string_view key, std::string_view host,
                                             std::string_view category,
                                             const rules::Settings& settings);

}  // namespace vigrel::intel
