// The outcome of forwarding one delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/headers.h"
#include "forward/failure.h"

namespace fl::forward {

// Outcome of one forward: the endpoint's answer, or a failure.
struct ForwardResult {
  int64_t status = 0;
  HeaderMap headers;            // first value of each response header
  std::string body;             // at most 65,536 bytes
  bool body_truncated = false;  // the endpoint sent more than that
  int64_t duration_ms = 0;
  std::optional<Failure> failure;  // set exactly when the forward failed

  // True when the endpoint answered (whatever its status).
  bool ok() const { return !failure.has_value(); }
};

}  // namespace fl::forward
