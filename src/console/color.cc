/*
 * Decides whether console output is coloured, and maps each Style to its SGR start sequence and to
 * the reset that closes it. ColorEnabled is called once with an environment lookup and the
 * terminal flag, while StartSequence and OwnReset are plain lookups.
 */
#include "console/color.h"

namespace fl::console {

bool ColorEnabled(const EnvLookup& env, bool stdout_is_tty) {
  // NO_COLOR is checked first, and any non-empty value turns colour off even on a terminal; a
  // variable that is set but empty falls through to the later checks.
  if (auto v = env("NO_COLOR"); v && !v->empty()) return false;
  if (auto v = env("TERM"); v && *v == "dumb") return false;
  return stdout_is_tty;
}

std::string_view StartSequence(Style style) {
  switch (style) {
    case Style::kGreen:
      return "\x1b[32m";
    case Style::kRed:
      return "\x1b[31m";
    case Style::kYellow:
      return "\x1b[33m";
    case Style::kBlue:
      return "\x1b[34m";
    case Style::kCyan:
      return "\x1b[36m";
    case Style::kBold:
      return "\x1b[1m";
    case Style::kDim:
      return "\x1b[2m";
  }
  return "";
}

std::string_view OwnReset(Style style) {
  // Bold and dim share SGR 22, which ends only the intensity change; colours use the full reset.
  return (style == Style::kBold || style == Style::kDim) ? "\x1b[22m" : kReset;
}

}  // namespace fl::console
