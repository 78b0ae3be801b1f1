// Unicode case mapping for case-insensitive header-name comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fl::console {

// Full Unicode lower-casing of `s`: every code point takes its simple
// lower-case mapping, except U+0130 which becomes "i" + U+0307. Each byte of
// invalid UTF-8 becomes U+FFFD. ASCII-only text takes a fast path.
std::string ToLower(std::string_view s);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t SimpleLower(char32_t c);

}  // namespace fl::console
