/*
 * Turns a ScanError into Go's message text. A null context means the input ended early; otherwise
 * the offending byte is quoted the way Go quotes a rune, and the context follows.
 */
#include "json/scanner.h"

#include <cstdio>

namespace fl::json::detail {

namespace {

// Go quotes the offending byte as the rune of the same number.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c < 0xA1 || c == 0xAD) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // U+00A1..U+00FF in UTF-8.
    std::snprintf(buf, sizeof buf, "'%c%c'", static_cast<char>(0xC0 | (c >> 6)),
                  static_cast<char>(0x80 | (c & 0x3F)));
  }
  return buf;
}

}  // namespace

std::string ScanErrorMessage(const ScanError& e) {
  if (e.context == nullptr) return "unexpected end of JSON input";
  std::string msg = "invalid character ";
  msg += QuoteChar(e.c);
  msg += ' ';
  msg += e.context;
  return msg;
}

}  // namespace fl::json::detail
