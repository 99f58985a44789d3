/*
 * Converts one name with libidn2. The library allocates the result, so it is copied and then
 * released with idn2_free.
 */
#include <idn2.h>

#include "cli/idna.h"

namespace vigrel::cli {

Result<std::string> SystemToASCII(const std::string& name) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Fail(Error(idn2_strerror(rc)));
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

}  // namespace vigrel::cli
