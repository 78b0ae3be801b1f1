/*
 * POSIX path primitives: '/' is the only separator, there is never a volume, and home comes from
 * HOME.
 */
#include "platform/path.h"

namespace fl::platform {

char PathSeparator() {
  return '/';
}

bool IsPathSeparator(char c) {
  return c == '/';
}

size_t VolumeLength(std::string_view) {
  return 0;
}

std::string_view HomeVariable() {
  return "HOME";
}

}  // namespace fl::platform
