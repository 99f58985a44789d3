// Windows' own IDN conversion. It maps as IDNA2003 did where libidn2 does
// not (a sharp s becomes "ss"); the names the rules care about, letters of
// other scripts standing in for Latin ones, come out alike.
#include <windows.h>

#include <string>

#include "cli/idna.h"

namespace vigrel::cli {

Result<std::string> SystemToASCII(const std::string& name) {
  int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (wn <= 0) return Fail(Error("string is not valid UTF-8"));
  std::wstring w(static_cast<std::size_t>(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), w.data(), wn);
  wchar_t out[256];
  int n = IdnToAscii(0, w.data(), wn, out, 256);
  if (n <= 0) return Fail(Errorf("not a valid host name (error {})", GetLastError()));
  std::string ascii;
  for (int i = 0; i < n; ++i) ascii.push_back(static_cast<char>(out[i]));
  return ascii;
}

}  // namespace vigrel::cli
