/*
 * Cleans and joins paths by text alone, without touching the file system. CleanPath splits
 * whatever follows the volume at each separator and rebuilds the path from a stack of elements.
 * JoinPath glues the non-empty elements together and passes the result to CleanPath. The
 * separator, its test and the volume length come from path_posix.cc or path_win.cc.
 */
#include "platform/path.h"

#include <vector>

namespace fl::platform {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const size_t vol_len = VolumeLength(path);
  std::string volume = path.substr(0, vol_len);
  for (char& c : volume) {
    if (IsPathSeparator(c)) c = PathSeparator();
  }
  const std::string rest = path.substr(vol_len);
  const bool rooted = !rest.empty() && IsPathSeparator(rest.front());
  std::vector<std::string> parts;
  size_t start = 0;
  // The `<=` takes the element after the last separator too: for "a/b" it yields "a" and "b", then
  // stops at start 4.
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !IsPathSeparator(rest[end])) ++end;
    std::string part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." removes a normal element. At the root of a rooted path it is dropped. In a relative
      // path it is kept, so "C:x\..\..\y" becomes "C:..\y".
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
  std::string out = volume;
  if (rooted) out += PathSeparator();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += PathSeparator();
    out += parts[i];
  }
  // A path that cancels out entirely, such as "a/..", leaves nothing and becomes ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string> elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += PathSeparator();
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace fl::platform
