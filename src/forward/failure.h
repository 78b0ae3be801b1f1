// Why a forward failed: a code and, for some codes, the cause. The text the
// console shows and the relay receives is made from it in one place, Text().
#pragma once

#include <string>
#include <string_view>

namespace fl::forward {

// The kinds of failed forward.
enum class FailureCode {
  kLocalTimeout,       // the client's limit or the caller's deadline passed
  kConnectionRefused,  // the target refused the connection
  kNetworkError,       // any other transport failure
  kBuildRequestError,  // the request could not be built
};

// The code as the failure texts spell it: "LOCAL_TIMEOUT", "CONNECTION_REFUSED",
// "NETWORK_ERROR" or "BUILD_REQUEST_ERROR".
std::string_view CodeName(FailureCode code);

// A failed forward.
struct Failure {
  FailureCode code = FailureCode::kNetworkError;
  // The cause's message for network and build errors; unused for the others.
  std::string detail;

  // "LOCAL_TIMEOUT", "CONNECTION_REFUSED", "NETWORK_ERROR: <detail>" or
  // "BUILD_REQUEST_ERROR: <detail>".
  std::string Text() const;

  friend bool operator==(const Failure&, const Failure&) = default;
};

}  // namespace fl::forward
