// Windows' own tables: the invariant locale's case mapping and the
// character types of the system's Unicode data. Characters beyond the basic
// plane go as surrogate pairs.
#include <windows.h>

#include "core/rune_case.h"

namespace vigrel::sys {
namespace {

int toUtf16(char32_t r, wchar_t (&w)[2]) {
  if (r < 0x10000) {
    w[0] = static_cast<wchar_t>(r);
    return 1;
  }
  r -= 0x10000;
  w[0] = static_cast<wchar_t>(0xD800 + (r >> 10));
  w[1] = static_cast<wchar_t>(0xDC00 + (r & 0x3FF));
  return 2;
}

char32_t mapCase(char32_t r, DWORD how) {
  if (r >= 0xD800 && r <= 0xDFFF) return r;
  wchar_t in[2], out[4];
  int n = toUtf16(r, in);
  int got = LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1 && n == 1) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  }
  return r;  // no one-character mapping
}

}  // namespace

// Linguistic casing is the Unicode simple mapping (KELVIN SIGN to k, long s
// to S); the default "file system" casing leaves such characters alone.
char32_t LowerRune(char32_t r) { return mapCase(r, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING); }
char32_t UpperRune(char32_t r) { return mapCase(r, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING); }

bool GraphicRune(char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  wchar_t in[2];
  int n = toUtf16(r, in);
  WORD types[2] = {0, 0};
  if (!GetStringTypeW(CT_CTYPE1, in, n, types)) return true;
  return (types[0] & C1_DEFINED) != 0 && (types[0] & C1_CNTRL) == 0;
}

}  // namespace vigrel::sys
