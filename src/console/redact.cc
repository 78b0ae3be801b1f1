#include "console/redact.h"

#include "console/unicode.h"

namespace fl::console {

bool IsSensitive(std::string_view name, const std::vector<std::string>& sensitive) {
  const std::string lower = ToLower(name);
  for (const std::string& entry : sensitive) {
    if (ToLower(entry) == lower) return true;
  }
  return false;
}

HeaderMap RedactHeaders(const HeaderMap& headers, const std::vector<std::string>& sensitive) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    out.emplace(name, IsSensitive(name, sensitive) ? std::string(kRedacted) : value);
  }
  return out;
}

}  // namespace fl::console
