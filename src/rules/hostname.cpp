#include "rules/hostname.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/strings.h"
#include "rules/rules.h"

namespace vigrel::rules {
namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

HostName::HostName(std::string_view raw) {
  bool ascii = true;
  for (unsigned char c : raw) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    heap_ = ToLower(TrimSpace(raw));
    if (!heap_.empty() && heap_.back() == '.') heap_.pop_back();
    view_ = heap_;
    return;
  }
  std::size_t b = 0, e = raw.size();
  while (b < e && asciiSpace(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && asciiSpace(static_cast<unsigned char>(raw[e - 1]))) --e;
  std::string_view t = raw.substr(b, e - b);
  char* out = buf_;
  if (t.size() > kInline) {
    heap_.resize(t.size());
    out = heap_.data();
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  std::size_t n = t.size();
  if (n > 0 && out[n - 1] == '.') --n;
  view_ = std::string_view(out, n);
}

std::string Normalize(std::string_view host) { return std::string(HostName(host).view()); }

namespace {

bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

bool IsIPLiteral(std::string_view s) {
  if (isIPv4(s)) return true;
  if (s.find(':') == std::string_view::npos) return false;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  char buf[64];
  if (s.size() >= sizeof buf) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char addr[16];
  return inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace vigrel::rules
