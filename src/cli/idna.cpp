#include "cli/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace vigrel::cli {

Result<std::string> ToASCIIHost(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  std::string_view port;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon + 1 < host.size() &&
                                    std::all_of(host.begin() + colon + 1, host.end(), [](char c) {
                                      return c >= '0' && c <= '9';
                                    })) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  const std::string name(host);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Failf("{} cannot be a host name: {}", name, idn2_strerror(rc));
  std::string ascii(out);
  idn2_free(out);
  return ascii + std::string(port);
}

}  // namespace vigrel::cli
