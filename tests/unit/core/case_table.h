#pragma once
// Case mapping and printability beyond ASCII, which the system's own
// tables decide: checked by the unit tests and, for the Windows build,
// under Wine (tests/wine/logic_smoke.cpp), so both builds agree.
#include <string_view>

namespace vigrel::testdata {

struct CaseRow {
  std::string_view in, lower, upper;
};

inline constexpr CaseRow kCaseRows[] = {
    {"MAIL.Host.EXAMPLE", "mail.host.example", "MAIL.HOST.EXAMPLE"},
    {"\u212A", "k", "\u212A"},            // KELVIN SIGN
    {"\u0130", "i", "\u0130"},            // capital I with dot
    {"\u0131", "\u0131", "I"},            // dotless i
    {"\u017F", "\u017F", "S"},            // long s
    {"\u00C9t\u00C9", "\u00E9t\u00E9", "\u00C9T\u00C9"},
    {"\u0414\u043e\u043c", "\u0434\u043e\u043c", "\u0414\u041e\u041c"},
    {"\u03A3\u03C3", "\u03C3\u03C3", "\u03A3\u03A3"},
    {"a\xff" "B", "a\uFFFDb", "A\uFFFDB"},
};

struct PrintRow {
  char32_t rune;
  bool printable;
};

inline constexpr PrintRow kPrintRows[] = {
    {U'\u00e9', true}, {U'\u0416', true}, {U'\u4e2d', true}, {U'\u00a0', false},
    {U'\u200b', false}, {U'\u0085', false}, {U'\uFFFD', true},
};

}  // namespace vigrel::testdata
