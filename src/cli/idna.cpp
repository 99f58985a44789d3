/*
 * Brings a host name into ASCII form: plain ASCII passes through untouched, and for other names
 * the port is set aside while SystemToASCII converts the rest.
 */
#include "cli/idna.h"

#include <algorithm>
#include <cstdlib>

namespace vigrel::cli {

Result<std::string> ToASCIIHost(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  std::string_view port;
  // Only a last colon followed by digits alone marks a port; it is appended again after
  // conversion.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon + 1 < host.size() &&
                                    std::all_of(host.begin() + colon + 1, host.end(), [](char c) {
                                      return c >= '0' && c <= '9';
                                    })) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  const std::string name(host);
  auto ascii = SystemToASCII(name);
  if (!ascii) return Failf("{} cannot be a host name: {}", name, ascii.error());
  return *ascii + std::string(port);
}

}  // namespace vigrel::cli
