/*
 * Tests ApplyTimingOverrides: named fields change, unnamed ones keep their defaults, and bad input
 * yields the exact error texts.
 */
#include "cli/app.h"

#include <gtest/gtest.h>

namespace fl::cli {
namespace {

using namespace std::chrono_literals;

TEST(TimingOverridesTest, SetsNamedFields) {
  Timings t;
  ASSERT_TRUE(
      ApplyTimingOverrides("ws_read_deadline=300ms,ws_ping_period=100ms,backoff_max=1.5s", t).ok());
  EXPECT_EQ(t.ws_read_deadline, 300ms);
  EXPECT_EQ(t.ws_ping_period, 100ms);
  EXPECT_EQ(t.backoff_max, 1500ms);
  EXPECT_EQ(t.api_overall, Timings{}.api_overall) << "others keep their defaults";
}

TEST(TimingOverridesTest, RejectsUnknownNamesAndBadDurations) {
  Timings t;
  EXPECT_EQ(ApplyTimingOverrides("nope=1s", t).error().message(), "unknown timing nope");
  // The name is known here, so the message comes from the duration parser, prefixed with the field
  // name.
  EXPECT_EQ(ApplyTimingOverrides("ws_handshake=5", t).error().message(),
            "ws_handshake: time: missing unit in duration \"5\"");
  EXPECT_EQ(ApplyTimingOverrides("ws_handshake", t).error().message(), "bad timing ws_handshake");
}

}  // namespace
}  // namespace fl::cli
