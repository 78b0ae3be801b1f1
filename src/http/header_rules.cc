/*
 * Checks bytes against HTTP's token set and against the rule for header values, and builds two
 * display forms: canonical header names and method labels. IsToken and CanonicalHeaderKey both
 * rest on IsTokenChar. MethodLabel lower-cases through AsciiLower from base/text.
 */
#include "http/header_rules.h"

#include "base/text.h"

namespace fl::http {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Only C0 controls other than tab, and DEL, are refused. Bytes from 0x80 up pass, so UTF-8 text is
// valid, and an empty value is valid too.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // The whole name is checked before any change, so a name with a non-token byte, such as "bad
    // name", comes back exactly as given.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only "-" starts a new word. Digits and "_" do not, so "x_y-z" becomes "X_y-Z".
    upper = c == '-';
  }
  return out;
}

std::string MethodLabel(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (char c : method) out += AsciiLower(c);
  // Subtracting 32 turns an ASCII lower-case letter into upper case. A first character that is not
  // a letter is left as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace fl::http
