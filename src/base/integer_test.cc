/*
 * Table test for ParseInt64 covering each base prefix, both signs, the edges of the 64-bit range,
 * malformed text and underscore placement under each Underscores setting.
 */
#include "base/integer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(ParseInt64Test, ReadsEachBaseAndSignAndReportsWhyNot) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each case gives the input, the underscore setting, the expected status and, only for kOk, the
  // expected value.
  struct Case {
    std::string in;
    Underscores underscores;
    IntStatus want;
    int64_t value;
  };
  // "017" and "08" show that a lone leading zero selects octal; "0x" and "0b" fail because a
  // prefix needs a digit after it; "-0x8000000000000000" reaches the minimum through the magnitude
  // 2^63.
  const Case cases[] = {
      {"0", Underscores::kRefused, IntStatus::kOk, 0},
      {"+42", Underscores::kRefused, IntStatus::kOk, 42},
      {"-42", Underscores::kRefused, IntStatus::kOk, -42},
      {"0x1F90", Underscores::kRefused, IntStatus::kOk, 8080},
      {"0X1f90", Underscores::kRefused, IntStatus::kOk, 8080},
      {"0o17", Underscores::kRefused, IntStatus::kOk, 15},
      {"017", Underscores::kRefused, IntStatus::kOk, 15},
      {"-0b101", Underscores::kRefused, IntStatus::kOk, -5},
      {"9223372036854775807", Underscores::kRefused, IntStatus::kOk, kMax},
      {"-9223372036854775808", Underscores::kRefused, IntStatus::kOk, kMin},
      {"-0x8000000000000000", Underscores::kRefused, IntStatus::kOk, kMin},
      {"9223372036854775808", Underscores::kRefused, IntStatus::kRange, 0},
      {"-9223372036854775809", Underscores::kRefused, IntStatus::kRange, 0},
      {"99999999999999999999", Underscores::kRefused, IntStatus::kRange, 0},
      {"", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"-", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"0x", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"0b", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"08", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"0b102", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"12a", Underscores::kRefused, IntStatus::kSyntax, 0},
      {" 1", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"1.0", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"1_000", Underscores::kRefused, IntStatus::kSyntax, 0},
      {"1_000", Underscores::kAllowed, IntStatus::kOk, 1000},
      {"0x_1F", Underscores::kAllowed, IntStatus::kOk, 31},
      {"-1_0", Underscores::kAllowed, IntStatus::kOk, -10},
      {"1__0", Underscores::kAllowed, IntStatus::kSyntax, 0},
      {"_10", Underscores::kAllowed, IntStatus::kSyntax, 0},
      {"10_", Underscores::kAllowed, IntStatus::kSyntax, 0},
  };
  // The input is streamed with each failure so the failing case can be found.
  for (const Case& c : cases) {
    // -7 is a sentinel that no case expects, so any write on a failed parse shows up.
    int64_t got = -7;
    EXPECT_EQ(ParseInt64(c.in, c.underscores, &got), c.want) << c.in;
    // The value is written only when the text is read whole.
    EXPECT_EQ(got, c.want == IntStatus::kOk ? c.value : -7) << c.in;
  }
}

}  // namespace
}  // namespace fl
