#pragma once
// A normalised host name held on the stack when it is plain ASCII and fits,
// so the query path normalises without touching the heap.
#include <cstddef>
#include <string>
#include <string_view>

namespace vigrel::rules {

class HostName {
 public:
  explicit HostName(std::string_view raw);
  HostName(const HostName&) = delete;
  HostName& operator=(const HostName&) = delete;

  std::string_view view() const { return view_; }

 private:
  static constexpr std::size_t kInline = 256;
  char buf_[kInline];
  std::string heap_;
  std::string_view view_;
};

// Calls f(label) for every piece of s between separators (sep_dash adds
// "-" to "."), dropping empty pieces when skip_empty is set. Stops early
// when f returns true; returns whether it did.
template <class F>
bool forEachLabel(std::string_view s, bool sep_dash, bool skip_empty, F&& f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.' || (sep_dash && s[i] == '-')) {
      if (i > start || !skip_empty) {
        if (f(s.substr(start, i - start))) return true;
      }
      start = i + 1;
    }
  }
  return false;
}

// Whether s parses as an IPv4 address (four decimal parts, no leading
// zeros) or an IPv6 address (optionally with a zone).
bool IsIPLiteral(std::string_view s);

}  // namespace vigrel::rules
