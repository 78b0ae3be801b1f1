// Integer text as Go's strconv.ParseInt(s, 0, 64) reads it, which is what
// option values and configuration values are held to.
#pragma once

#include <cstdint>
#include <string_view>

namespace fl {

// How reading an integer text ended.
enum class IntStatus { kOk, kSyntax, kRange };

// Whether single underscores may separate digits ("1_000").
enum class Underscores { kAllowed, kRefused };

// A signed 64-bit integer: an optional sign, then decimal digits, or a
// "0x"/"0X" (hexadecimal), "0o"/"0O" or leading "0" (octal) or "0b"/"0B"
// (binary) prefix and digits of that base. `*out` is set only on kOk; a
// value past the 64-bit range is kRange as soon as it is seen.
IntStatus ParseInt64(std::string_view s, Underscores underscores, int64_t* out);

}  // namespace fl
