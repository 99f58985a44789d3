// Response header lines as the account client receives them (status lines,
// headers, redirects' interim answers) and the Date header the agent takes
// the server's clock from: any bytes, no crash, a status of three digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/http.h"
#include "core/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vigrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  account::HTTPResponse resp;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(line.size());
    account::ReadHeaderLine(line, resp);
    if (resp.status < 0 || resp.status > 999) std::abort();
  }
  if (auto date = resp.Header("Date"); !date.empty()) (void)ParseHTTPDate(date);
  (void)ParseHTTPDate(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
