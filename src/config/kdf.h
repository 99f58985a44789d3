#pragma once
// The removal PIN's and uninstall codes' key derivation, apart from
// config.h because only the PIN code, its tests and test fakes of the
// account service (which make uninstall checks) call it directly.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vigrel::config {

// scrypt (N 32768, r 8, p 1, 32 bytes) of secret with salt's text (not its
// decoded bytes) as salt, in lower-case hex; empty on an internal error.
std::string derive(std::string_view secret, std::string_view salt);
// SHA-256 of salt ":" pin in lower-case hex: PINs stored before the KDF.
std::string legacyHash(std::string_view salt, std::string_view pin);
// Equal texts, in time that does not depend on where they differ (unequal
// lengths fail at once).
bool constantTimeEqual(std::string_view a, std::string_view b);

// SetPin with its two sources made replaceable: random fills the buffer
// (false on failure), kdf is derive.
using RandomSource = std::function<bool(std::span<unsigned char>)>;
using KeyDerivation = std::function<std::string(std::string_view, std::string_view)>;
Status setPinWith(Config& cfg, std::string_view pin, const RandomSource& random,
                  const KeyDerivation& kdf);

}  // namespace vigrel::config
