// The C library's tables, through a UTF-8 locale of its own (the process's
// locale stays "C").
#include <locale.h>
#include <wctype.h>

#include "core/rune_case.h"

namespace vigrel::sys {
namespace {

locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

char32_t LowerRune(char32_t r) {
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
}

char32_t UpperRune(char32_t r) {
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
}

bool GraphicRune(char32_t r) {
  locale_t l = utf8Locale();
  if (l == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), l) != 0;
}

}  // namespace vigrel::sys
