/*
 * Decides whether a header name is on a list of sensitive names regardless of case, and builds
 * masked header values for printing. IsSensitive compares in place when both strings are ASCII and
 * lower-cases fully otherwise; ShownValue and RedactHeaders apply it to one value or to a whole
 * map.
 */
#include "console/redact.h"

#include <algorithm>

#include "console/unicode.h"

namespace fl::console {

namespace {

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char LowerAscii(char c) {
  // Adding 32 maps 'A'..'Z' to 'a'..'z', for example 'S' (0x53) to 's' (0x73); every other byte is
  // left as it is.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool IsSensitive(std::string_view name, const std::vector<std::string>& sensitive) {
  // Two ASCII names are compared in place; only a non-ASCII one (whose
  // lower case may be ASCII, as with the Kelvin sign) takes full lowering.
  const bool ascii = IsAscii(name);
  // The lowered name is computed at most once, on the first entry that needs it, and reused for
  // the rest.
  std::string lower;
  bool lowered = false;
  for (const std::string& entry : sensitive) {
    if (ascii && IsAscii(entry)) {
      // Sizes are compared first because ASCII lowering keeps byte length, so strings of different
      // lengths can never match.
      if (entry.size() == name.size() &&
          std::equal(name.begin(), name.end(), entry.begin(),
                     [](char a, char b) { return LowerAscii(a) == LowerAscii(b); })) {
        return true;
      }
      continue;
    }
    if (!lowered) {
      lower = ToLower(name);
      lowered = true;
    }
    if (ToLower(entry) == lower) return true;
  }
  return false;
}

std::string_view ShownValue(std::string_view name, std::string_view value,
                            const std::vector<std::string>& sensitive) {
  // The returned view points into either kRedacted or the caller's value, so the value must
  // outlive the view.
  return IsSensitive(name, sensitive) ? kRedacted : value;
}

HeaderMap RedactHeaders(const HeaderMap& headers, const std::vector<std::string>& sensitive) {
  HeaderMap out;
  for (const auto& [name, value] : headers) out.emplace(name, ShownValue(name, value, sensitive));
  return out;
}

}  // namespace fl::console
