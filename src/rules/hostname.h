#pragma once
// A normalised host name held on the stack when it is plain ASCII and fits,
// so the query path normalises without touching the heap.
#include <cstddef>
#include <cstring>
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
  const char* p = s.data();
  const char* end = p + s.size();
  while (true) {
    const char* q = p;
    if (sep_dash) {
      while (q != end && *q != '.' && *q != '-') ++q;
    } else if (p != end) {
      q = static_cast<const char*>(std::memchr(p, '.', static_cast<std::size_t>(end - p)));
      if (!q) q = end;
    }
    if (q != p || !skip_empty) {
      if (f(std::string_view(p, static_cast<std::size_t>(q - p)))) return true;
    }
    if (q == end) return false;
    p = q + 1;
  }
}

// Whether s parses as an IPv4 address (four decimal parts, no leading
// zeros) or an IPv6 address (optionally with a zone).
bool IsIPLiteral(std::string_view s);

}  // namespace vigrel::rules
