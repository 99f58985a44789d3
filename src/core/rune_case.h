#pragma once
// The system's own tables for characters beyond ASCII, one implementation
// per system (linux/, win32/). Core's text helpers are the only users.
namespace vigrel::sys {

// The simple lower- and upper-case mapping; r itself when there is none.
char32_t LowerRune(char32_t r);
char32_t UpperRune(char32_t r);
// Whether r is a graphic character (letters, marks, numbers, punctuation,
// symbols).
bool GraphicRune(char32_t r);

}  // namespace vigrel::sys
