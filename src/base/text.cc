/*
 * Implements the shared text helpers on top of the inline UTF-8 decoder in the header. Quote and
 * QuoteAscii walk text rune by rune or byte by byte and choose an escape for each, with
 * IsPrintRune deciding which runes Quote may keep; QuoteBackquoted falls back to Quote on any rune
 * a backquoted form cannot show. The rest stand alone: UTF-8 validation and encoding, rune
 * counting, base64, percent escapes, ASCII case folding and trimming.
 */
#include "base/text.h"

namespace fl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

// Excludes, by fixed ranges, controls, non-ASCII spaces, format characters, surrogates, private
// use, noncharacters and tags; every other code point up to U+10FFFF counts as printable.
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
  // The mask catches the last two code points of every plane, e.g. U+1FFFE and U+1FFFF.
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
    // Only an invalid byte is shown as \xNN; a real U+FFFD in the text decodes with width 3 and is
    // kept as printable.
    if (d.rune == kRuneError && d.width == 1) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    // Quote and backslash are checked before IsPrintRune, which would otherwise keep both as they
    // are.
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
    // Width above 1 means a well-formed non-ASCII rune, which never needs escaping in backquotes;
    // only U+FEFF sends the whole text to Quote.
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return Quote(s);
      continue;
    }
    // kRuneError here can only come from an invalid byte, since a real U+FFFD has width 3 and was
    // handled above.
    if (d.rune == kRuneError || (d.rune < ' ' && d.rune != '\t') || d.rune == '`' ||
        d.rune == 0x7F) {
      return Quote(s);
    }
  }
  return "`" + std::string(s) + "`";
}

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
        // DecodeRune is called only for bytes of 0x80 and above; a C0 control keeps width 1.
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

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // ASCII bytes are skipped directly; a 0 from Utf8SequenceLength marks the first malformed
  // sequence and ends the check.
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Each branch takes the shortest form for the value, e.g. U+00E9 gives 0xC3 0xA9.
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

size_t RuneCount(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  size_t n = 0;
  while (p < end) {
    // Every invalid byte advances by width 1, so the loop always moves forward and counts each
    // such byte as one rune.
    p += DecodeRune(p, end).width;
    ++n;
  }
  return n;
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every three input bytes, and a final one or two, become four output characters, e.g. 5 bytes
  // reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". The
  // missing bytes count as zero in v.
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Bits gather six at a time in acc and leave as a byte whenever eight are there; a leftover of
  // fewer than eight bits is dropped.
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

void AppendPercentEscape(std::string& out, unsigned char c, bool lower_case) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* hex = lower_case ? kHex : kUpper;
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The escape needs two bytes after '%'; a short or non-hex one fails, quoting up to three
    // bytes from the '%', e.g. "%zz" or a trailing "%4".
    if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
      return Error("invalid URL escape " + Quote(s.substr(i, 3)));
    }
    out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // Texts of different lengths never match, since only ASCII letters fold and folding keeps the
  // length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace fl
