// The no-colour decision and the SGR styles of console output.
#pragma once

#include <string_view>

#include "base/env.h"

namespace fl::console {

// Whether output is coloured: false when NO_COLOR is non-empty, TERM is
// exactly "dumb", or standard output is not a terminal. Decided once at
// start-up by the caller.
bool ColorEnabled(const EnvLookup& env, bool stdout_is_tty);

// The seven styles, each a single SGR attribute.
enum class Style {
  kGreen,   // 32
  kRed,     // 31
  kYellow,  // 33
  kBlue,    // 34
  kCyan,    // 36
  kBold,    // 1
  kDim,     // 2
};

// ESC[<code>m for the style.
std::string_view StartSequence(Style style);
// The reset that ends a styled line or string: ESC[22m for bold and dim,
// ESC[0m for the colours.
std::string_view OwnReset(Style style);
// The reset written after formatted text in any style.
inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace fl::console
