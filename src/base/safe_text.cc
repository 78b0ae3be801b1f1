/*
 * Makes outside text fit for a terminal by copying plain ASCII, passing well-formed UTF-8
 * sequences through and writing escapes for controls, a CR that does not end a line, C1 code
 * points and invalid bytes. AppendSafe does the work; Safe calls it on an empty string with no
 * line feed after.
 */
#include "base/safe_text.h"

#include "base/text.h"

namespace fl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned value) {
  out += "\\x";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// Whether an ASCII byte is shown as it is.
bool PlainAscii(unsigned char c) {
  return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t';
}

}  // namespace

void AppendSafe(std::string& out, std::string_view text, bool then_lf) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Most text needs nothing: copy it in one go.
  const auto* scan = p;
  while (scan < end && PlainAscii(*scan)) ++scan;
  if (scan == end) {
    out.append(text);
    return;
  }
  out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(scan - p));
  p = scan;
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (PlainAscii(c)) {
        out += static_cast<char>(c);
      } else if (c == '\r' && ((p + 1 < end && p[1] == '\n') || (p + 1 == end && then_lf))) {
        out += '\r';
      } else {
        AppendEscape(out, c);
      }
      ++p;
      continue;
    }
    // DecodeRune gives width 1 for a byte that does not start a well-formed sequence, so each such
    // byte is escaped on its own and scanning resumes at the next byte.
    const DecodedRune d = DecodeRune(p, end);
    if (d.width == 1) {
      AppendEscape(out, c);  // not valid UTF-8
    } else if (d.rune >= 0x80 && d.rune <= 0x9F) {
      AppendEscape(out, d.rune);  // a C1 control
    } else {
      out.append(reinterpret_cast<const char*>(p), d.width);
    }
    p += d.width;
  }
}

std::string Safe(std::string_view text) {
  std::string out;
  AppendSafe(out, text, false);
  return out;
}

}  // namespace fl
