/*
 * Windows path primitives, where '\' and '/' both separate and a path may begin with a drive or
 * share volume.
 */
#include "platform/path.h"

namespace fl::platform {
namespace {

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

char PathSeparator() {
  return '\\';
}

bool IsPathSeparator(char c) {
  return c == '\\' || c == '/';
}

size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return 2;
  // For "\\server\share\f" the scan stops after "share" and returns 14. The separator that follows
  // stays in the rest, which makes it rooted.
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    size_t end = 2;
    for (int part = 0; part < 2; ++part) {
      while (end < path.size() && !IsPathSeparator(path[end])) ++end;
      if (part == 0 && end < path.size()) ++end;
    }
    return end;
  }
  return 0;
}

std::string_view HomeVariable() {
  return "USERPROFILE";
}

}  // namespace fl::platform
