#include "session/listen_options.h"

namespace fl::session {

HeaderMap ParseHeaders(const std::vector<std::string>& entries) {
  HeaderMap out;
  for (const std::string& entry : entries) {
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    // Neither part is trimmed: "X-A: 1" keeps the blank before 1.
    out[entry.substr(0, colon)] = entry.substr(colon + 1);
  }
  return out;
}

}  // namespace fl::session
