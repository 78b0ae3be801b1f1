// Masking of sensitive header values before headers are printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/headers.h"

namespace fl::console {

// The text that replaces a sensitive value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether `name` equals an entry of `sensitive`, both fully lower-cased.
// No trimming, prefix or substring matching.
bool IsSensitive(std::string_view name, const std::vector<std::string>& sensitive);

// `value` as it may be shown: "[REDACTED]" when `name` is sensitive.
std::string_view ShownValue(std::string_view name, std::string_view value,
                            const std::vector<std::string>& sensitive);

// A copy of `headers` in which every sensitive name maps to "[REDACTED]".
// Names are kept exactly as they came; the input is not changed.
HeaderMap RedactHeaders(const HeaderMap& headers, const std::vector<std::string>& sensitive);

}  // namespace fl::console
