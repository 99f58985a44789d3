// The account address: a URL read by the same rules as the service's own
// clients (scheme lower-cased, host left as written, brackets dropped from
// an IPv6 host), reduced to what ValidAPI and the pinning decision need.
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/build.h"
#include "core/strings.h"

namespace vigrel::config {
namespace {

// An opaque or relative address leaves host empty, which ValidAPI refuses.
struct ApiURL {
  std::string scheme;  // lower case
  std::string host;    // host[:port], unescaped
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a character that is no hex digit; unescape relies on that to reject a broken
// escape.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host may hold unescaped besides letters and digits.
bool hostChar(char c) {
  static constexpr std::string_view kOK = "!$&'()*+,;=:[]<>\"-_.~";
  return isAlpha(c) || isDigit(c) || kOK.find(c) != std::string_view::npos;
}

// "%XY" escapes must be complete; in a host only non-ASCII bytes and "%25"
// may be escaped, and other ASCII must be a host character.
std::optional<std::string> unescape(std::string_view s, bool host, bool zone = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end of the text is refused, while "%41" just fits.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A first digit below 8 means an ASCII byte. In a host "%41" is therefore refused and "%C3"
      // passes; inside an IPv6 zone the limit is lifted.
      if (host && !zone && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) return std::nullopt;
    out += c;
  }
  return out;
}

// Accepts an empty text, a bare ":" and a colon with digits such as ":8080".
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (HasPrefix(host, "[")) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    auto zone = host.substr(0, close).find("%25");
    // The zone is unescaped apart because it may hold escapes the rest may not.
    // "[fe80::1%25eth0]:443" is cut into "[fe80::1", "%25eth0" and "]:443", and comes out as
    // "[fe80::1%eth0]:443".
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), true);
      auto b = unescape(host.substr(zone, close - zone), true, true);
      auto c = unescape(host.substr(close), true);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, true);
}

bool validUserinfo(std::string_view s) {
  static constexpr std::string_view kOK = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && kOK.find(c) == std::string_view::npos) return false;
  }
  // The list above merely admits the percent sign; this makes sure each escape is complete.
  return unescape(s, false).has_value();
}

std::optional<ApiURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  ApiURL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is dropped, yet a broken escape in it still refuses the whole address.
    if (!unescape(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the search ends and rest stays whole.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) return u;  // opaque: no host
    auto slash = rest.find('/');
    // Without a scheme, a colon in the first segment is ambiguous, so "1a:b/c" is refused.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view path = rest;
  if ((!u.scheme.empty() || !HasPrefix(rest, "///")) && HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    path = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostpart = authority;
    // The last "@" divides, as the user part may itself contain one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return std::nullopt;
      hostpart = authority.substr(at + 1);
    }
    auto host = parseHost(hostpart);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  if (!unescape(path, false)) return std::nullopt;
  return u;
}

// The host without its port and without IPv6 brackets.
std::string hostname(std::string_view host) {
  // "[::1]:8080" loses its port and then its brackets, giving "::1". In "[::1]" the last colon is
  // followed by "1]", which is no port, so only the brackets go.
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (HasPrefix(host, "[") && HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

bool ValidAPI(std::string_view address) {
  auto u = parseURL(address);
  if (!u || u->host.empty()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  std::string h = hostname(u->host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool IsOwnAPI(std::string_view address) {
  auto u = parseURL(address);
  // An address that cannot be parsed counts as the service's own.
  if (!u) return true;
  if (u->scheme != "https") return false;
  std::string h = ToLower(hostname(u->host));
  // A trailing dot marks a fully qualified name and must not make the same host look different.
  if (HasSuffix(h, ".")) h.pop_back();
  std::string site = ToLower(SiteHost);
  // The added dot limits the match to true subdomains: for a site "example.com", "a.example.com"
  // matches and "notexample.com" does not.
  return h == site || HasSuffix(h, "." + site);
}

}  // namespace vigrel::config
