#pragma once
// An IP address value: IPv4 or IPv6 (with an optional zone), parsed and
// printed the standard way (RFC 5952 for IPv6, IPv4 without leading zeros).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vigrel::dns {

class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(std::span<const std::uint8_t, 4> b);
  static IPAddr V6(std::span<const std::uint8_t, 16> b, std::string zone = {});
  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0". IPv4 parts with leading
  // zeros are refused (they would read as octal elsewhere).
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Is4() const noexcept { return v4_; }
  bool Is6() const noexcept { return !v4_; }
  bool Is4In6() const noexcept;
  // An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
  IPAddr Unmap() const;
  bool IsLoopback() const noexcept;
  bool IsPrivate() const noexcept;            // RFC 1918, fc00::/7
  bool IsLinkLocalUnicast() const noexcept;   // 169.254/16, fe80::/10
  bool IsUnspecified() const noexcept;
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> Bytes() const noexcept { return {b_.data(), v4_ ? 4u : 16u}; }
  const std::string& Zone() const noexcept { return zone_; }
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<std::uint8_t, 16> b_{};
  bool v4_ = true;
  std::string zone_;
};

}  // namespace vigrel::dns
