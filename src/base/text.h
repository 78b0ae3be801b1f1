// Text helpers shared by every module: one UTF-8 decoder with one validity
// rule, Go-style quoting for error messages, ASCII case and trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fl {

// U+FFFD, what an undecodable byte stands for.
inline constexpr char32_t kRuneError = 0xFFFD;

// One code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t width;
};

// Length of the well-formed UTF-8 sequence at p (p < end), or 0 when the byte
// at p does not start one. Overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are not well formed (Go's utf8 rules).
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // at most U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Decodes the code point at p (p < end); a byte that does not start a
// well-formed sequence gives U+FFFD with width 1, so every byte is counted.
inline DecodedRune DecodeRune(const unsigned char* p, const unsigned char* end) {
  switch (Utf8SequenceLength(p, end)) {
    case 1:
      return {p[0], 1};
    case 2:
      return {(char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu), 2};
    case 3:
      return {(char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu), 3};
    case 4:
      return {(char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
                  (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu),
              4};
    default:
      return {kRuneError, 1};
  }
}

// The same for the front of a non-empty text.
inline DecodedRune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return DecodeRune(p, p + s.size());
}

// Whether `s` is entirely well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t r);

// Number of code points in `s`; each undecodable byte counts as one.
size_t RuneCount(std::string_view s);

// Whether a code point counts as printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space), as Go's strconv.IsPrint.
bool IsPrintRune(char32_t r);

// Double-quoted with escapes, as Go's %q: \a \b \f \n \r \t \v \\ \", \xNN for
// bytes that are not valid UTF-8, \uXXXX or \UXXXXXXXX for non-printable runes.
std::string Quote(std::string_view s);

// Backquoted when the text holds no backquote and no control character
// other than tab (nor a byte-order mark or invalid UTF-8); otherwise Quote.
std::string QuoteBackquoted(std::string_view s);

// A list as "[`a` `b`]", each element as QuoteBackquoted.
std::string QuoteBackquotedList(const std::vector<std::string>& items);

// Every byte that is not printable ASCII as \xNN; backslash and double quote
// escaped (the quoting of duration errors).
std::string QuoteAscii(std::string_view s);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// The bytes of base64 text; characters outside the alphabet (padding, line
// breaks) are skipped.
std::string Base64Decode(std::string_view text);

// ASCII character classes, as URLs and HTTP use them.
inline bool IsAsciiAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsAsciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool IsHexDigit(unsigned char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hex digit (one for which IsHexDigit holds).
inline int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Appends "%XX" for a byte, with upper-case hex digits unless asked otherwise.
void AppendPercentEscape(std::string& out, unsigned char c, bool lower_case = false);

// Each %XX escape replaced by its byte, every other byte kept. A "%" not
// followed by two hex digits is an error: invalid URL escape "%zz".
Result<std::string> PercentDecode(std::string_view s);

// ASCII letters lower-cased; every other byte unchanged.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
std::string AsciiLower(std::string_view s);

// Whether two texts are equal when ASCII letters are compared without case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Without leading and trailing blanks (space and tab) only.
std::string_view TrimBlanks(std::string_view s);

}  // namespace fl
