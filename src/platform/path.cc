#include "platform/path.h"

namespace fl::platform {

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
