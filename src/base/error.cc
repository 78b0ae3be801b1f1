/*
 * Gives strerror's text for an errno value with only its first letter lower-cased.
 */
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace fl {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

}  // namespace fl
