#pragma once
// Just enough of POSIX's locale_t for the core text helpers to build with
// mingw in this smoke test (the texts it handles are ASCII). A Windows build
// of the program needs core's own port of these.
#include <locale.h>
#include <wctype.h>

typedef _locale_t locale_t;
#define LC_CTYPE_MASK LC_CTYPE
inline locale_t newlocale(int, const char*, locale_t) { return _create_locale(LC_CTYPE, "C"); }
inline wint_t towlower_l(wint_t c, locale_t) { return towlower(c); }
inline wint_t towupper_l(wint_t c, locale_t) { return towupper(c); }
inline int iswprint_l(wint_t c, locale_t) { return iswprint(c); }
