#include <vector>

#include "platform/path.h"

namespace fl::platform {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The length of the volume at the front of `path`: "C:" or "\\server\share".
size_t VolumeLength(const std::string& path) {
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t end = 2;
    for (int part = 0; part < 2; ++part) {
      while (end < path.size() && !IsSeparator(path[end])) ++end;
      if (part == 0 && end < path.size()) ++end;
    }
    return end;
  }
  return 0;
}

}  // namespace

char PathSeparator() {
  return '\\';
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const size_t vol_len = VolumeLength(path);
  std::string volume = path.substr(0, vol_len);
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  const std::string rest = path.substr(vol_len);
  const bool rooted = !rest.empty() && IsSeparator(rest.front());
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = volume + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string_view HomeVariable() {
  return "USERPROFILE";
}

}  // namespace fl::platform
