// The outcome of forwarding one delivery.
#pragma once

#include <cstdint>
#include <string>

#include "base/headers.h"

namespace fl::forward {

// Outcome of one forward; a success exactly when `error` is empty.
struct ForwardResult {
  int64_t status = 0;
  HeaderMap headers;            // first value of each response header
  std::string body;             // at most 65,536 bytes
  bool body_truncated = false;  // the endpoint sent more than that
  int64_t duration_ms = 0;
  std::string error;  // "LOCAL_TIMEOUT", "CONNECTION_REFUSED", "NETWORK_ERROR: ..." or
                      // "BUILD_REQUEST_ERROR: ..."
};

}  // namespace fl::forward
