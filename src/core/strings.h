#pragma once
// Text helpers with the semantics the product's formats were written
// against: UTF-8 aware (invalid bytes read as U+FFFD), Unicode simple case
// mapping, Go-style %q quoting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vigrel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character at s[pos]; sets len to the bytes consumed (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t& len);
void AppendRune(std::string& out, char32_t r);
std::size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

// Simple (one-to-one) Unicode case mappings, as a Unicode-aware lower-casing
// of each character: U+212A KELVIN SIGN becomes "k", U+0130 becomes "i".
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
bool IsSpaceRune(char32_t r);
bool IsPrintRune(char32_t r);
// Case-insensitive equality under simple case folding (JSON key matching).
bool EqualFold(std::string_view a, std::string_view b);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits around runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Go's %q: double-quoted with \" \\ \a \b \f \n \r \t \v, \xNN for invalid
// UTF-8 bytes, \uNNNN / \UNNNNNNNN for characters that do not print.
std::string Quote(std::string_view s);

// Pads with spaces to width characters (not bytes); never cuts.
std::string PadRight(std::string_view s, std::size_t width);

// "[a b c]", the form a list of texts prints in.
std::string ListText(const std::vector<std::string>& items);

// Lower-case hexadecimal of bytes; decoding accepts upper case.
std::string HexEncode(std::string_view bytes);
bool HexDecode(std::string_view hex, std::string& out);

// Standard base64 with padding. Decoding skips \r and \n anywhere and
// accepts non-zero trailing bits. url selects the URL-safe alphabet;
// optional_pad accepts input with or without '=' padding.
std::string Base64Encode(std::string_view bytes, bool url = false, bool pad = true);
bool Base64Decode(std::string_view text, std::string& out, bool url = false,
                  bool optional_pad = false);

// Integer reading with an optional sign ("+9" is 9); false on anything else
// or overflow.
bool ParseInt(std::string_view s, std::int64_t& out);

}  // namespace vigrel
