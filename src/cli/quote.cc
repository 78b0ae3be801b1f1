/*
 * Implements Go-style quoting on top of a strict UTF-8 decoder. DecodeRune reports an invalid
 * sequence as U+FFFD with width 1, which lets the quoters tell a bad byte from a real U+FFFD of
 * width 3. Quote escapes rune by rune, using IsPrintRune to choose between copying and escaping.
 * QuoteBackquoted falls back to Quote on anything backquotes cannot hold. QuoteAscii escapes every
 * byte outside ASCII.
 */
#include "cli/quote.h"

namespace fl::cli {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

// Encodes a code point as 1 to 4 bytes. For example, U+00E9 becomes 0xC3 0xA9 (0xC0|0x03, then
// 0x80|0x29).
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Two lowercase hex digits, so byte 0xFF gives \xff.
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // Needs a non-empty view, because s[0] is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // The first continuation byte's range is narrowed per lead byte to reject overlong forms,
  // surrogates and values above U+10FFFF. Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF fall to the error
  // branch.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence reports width 1, so the caller moves on by one byte.
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kRuneError, 1};
    // Example: E2 82 AC starts with r = 0x02, becomes 0x82, then (0x82<<6)|0x2C = 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
    return false;  // spaces other than ASCII space, and format characters
  }
  if (r == 0x061C || r == 0x180E || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Catches every code point whose low 16 bits are FFFE or FFFF, in any plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // supplementary private use
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Only a width-1 error is a bad byte. An encoded U+FFFD has width 3 and is printable, so it is
    // copied.
    if (d.rune == kRuneError && d.width == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      AppendUtf8(out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // ASCII controls without a named escape, and DEL, become \xNN. For example, 0x1B gives
          // \x1b.
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, static_cast<unsigned char>(r));
          } else {
            const bool wide = r >= 0x10000;
            out += wide ? "\\U" : "\\u";
            for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
              out += kHex[(r >> shift) & 0xF];
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string QuoteBackquoted(std::string_view s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    const DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.width);
    // Multi-byte runes may stay inside backquotes, except the byte-order mark.
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return Quote(s);
      continue;
    }
    // An invalid byte, a control other than tab, a backquote or DEL switches the whole string to
    // Quote.
    if (d.rune == kRuneError || (d.rune < ' ' && d.rune != '\t') || d.rune == '`' ||
        d.rune == 0x7F) {
      return Quote(s);
    }
  }
  return "`" + std::string(s) + "`";
}

// Elements are separated by single spaces, and an empty list gives [].
std::string QuoteBackquotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteBackquoted(items[i]);
  }
  return out + "]";
}

std::string QuoteAscii(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80 || c < ' ') {
      // Whole sequences are escaped byte by byte, as are invalid bytes.
      size_t width = 1;
      if (c >= 0x80) {
        // A valid lead byte escapes its whole sequence, so é (C3 A9) gives \xc3\xa9. An invalid
        // byte has width 1.
        const DecodedRune d = DecodeRune(s);
        width = d.width;
      }
      for (size_t j = 0; j < width; ++j) AppendHexByte(out, static_cast<unsigned char>(s[j]));
      s.remove_prefix(width);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    s.remove_prefix(1);
  }
  out += '"';
  return out;
}

}  // namespace fl::cli
