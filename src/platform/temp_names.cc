/*
 * TempPrefix takes the base name of target and wraps it as ".<base>.tmp-". IsTempName checks the
 * exact length, then checks that every trailing character is an ASCII letter or digit.
 */
#include "platform/temp_names.h"

#include "platform/path.h"

namespace fl::platform {

std::string TempPrefix(const std::string& target) {
  size_t start = target.size();
  while (start > 0 && !IsPathSeparator(target[start - 1])) --start;
  return "." + target.substr(start) + ".tmp-";
}

bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandomChars || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace fl::platform
