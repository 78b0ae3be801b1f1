#include "forward/failure.h"

namespace fl::forward {

std::string_view CodeName(FailureCode code) {
  switch (code) {
    case FailureCode::kLocalTimeout:
      return "LOCAL_TIMEOUT";
    case FailureCode::kConnectionRefused:
      return "CONNECTION_REFUSED";
    case FailureCode::kNetworkError:
      return "NETWORK_ERROR";
    case FailureCode::kBuildRequestError:
      return "BUILD_REQUEST_ERROR";
  }
  return "NETWORK_ERROR";
}

std::string Failure::Text() const {
  std::string text(CodeName(code));
  // Only these two carry a cause; the others are complete as a code.
  if (code == FailureCode::kNetworkError || code == FailureCode::kBuildRequestError) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace fl::forward
