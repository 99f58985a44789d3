// Whether a request has arrived whole, for both systems' listeners.
#include <cstdint>

#include "core/strings.h"
#include "localapi/server.h"

namespace vigrel::localapi {
namespace {

// Returns the offset just past the first blank line, in either line-ending style, or npos. In
// "A\r\n\r\nx\n\n" crlf is 1 and lf is 6, so the result is 5.
std::size_t headerEnd(std::string_view b) {
  auto crlf = b.find("\r\n\r\n");
  auto lf = b.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 2 <= lf)) return crlf + 4;
  return lf + 2;
}

// The value of header name in the header block, or empty.
std::string_view headerValue(std::string_view head, std::string_view name) {
  // Starting at the first newline skips the request line. The first matching header wins.
  std::size_t i = head.find('\n');
  while (i != std::string_view::npos && i + 1 < head.size()) {
    std::size_t start = i + 1;
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(TrimSpace(line.substr(0, colon)), name)) {
      return TrimSpace(line.substr(colon + 1));
    }
    i = end;
  }
  return {};
}

}  // namespace

bool RequestComplete(std::string_view b) {
  if (b.size() >= kRequestLimit) return true;  // too long: the parser refuses it
  std::size_t end = headerEnd(b);
  // Without a blank line, more input is awaited until kHeaderLimit bytes are there.
  if (end == std::string_view::npos) return b.size() >= kHeaderLimit;
  std::string_view head = b.substr(0, end);
  std::string_view body = b.substr(end);
  // Takes precedence over Content-Length. The first test matches an empty chunked body, the second
  // a zero chunk after data.
  if (auto te = headerValue(head, "Transfer-Encoding"); !te.empty()) {
    return body.starts_with("0\r\n\r\n") || body.find("\r\n0\r\n\r\n") != std::string_view::npos;
  }
  std::string_view cl = headerValue(head, "Content-Length");
  if (cl.empty()) return true;
  std::int64_t n = 0;
  // True means that waiting should end, not that the request is valid; an unusable length would
  // give nothing to wait for.
  if (!ParseInt(cl, n) || n < 0 || static_cast<std::uint64_t>(n) > kBodyLimit) return true;
  return body.size() >= static_cast<std::size_t>(n);
}

}  // namespace vigrel::localapi
