/*
 * Checks, for each failure code, its spelled name and the Text built from it: only network and
 * build errors add ": " and their detail.
 */
#include "forward/failure.h"

#include <gtest/gtest.h>

namespace fl::forward {
namespace {

TEST(FailureTest, TextIsTheCodeAndOnlyTransportAndBuildErrorsAddTheirCause) {
  struct Case {
    Failure failure;
    std::string_view code;
    std::string text;
  };
  // The empty NETWORK_ERROR case shows that the separator is added even without a detail, giving
  // "NETWORK_ERROR: ".
  const Case cases[] = {
      {{FailureCode::kLocalTimeout, ""}, "LOCAL_TIMEOUT", "LOCAL_TIMEOUT"},
      // A cause on a code that has none never reaches the text.
      {{FailureCode::kConnectionRefused, "ignored"}, "CONNECTION_REFUSED", "CONNECTION_REFUSED"},
      {{FailureCode::kNetworkError, "Get \"http://h/\": EOF"},
       "NETWORK_ERROR",
       "NETWORK_ERROR: Get \"http://h/\": EOF"},
      {{FailureCode::kNetworkError, ""}, "NETWORK_ERROR", "NETWORK_ERROR: "},
      {{FailureCode::kBuildRequestError, "net/http: invalid method \"GE T\""},
       "BUILD_REQUEST_ERROR",
       "BUILD_REQUEST_ERROR: net/http: invalid method \"GE T\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeName(c.failure.code), c.code);
    EXPECT_EQ(c.failure.Text(), c.text);
  }
}

}  // namespace
}  // namespace fl::forward
