/*
 * Checks the fixed-width UTC and local-clock formats, including the epoch itself.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fl {
namespace {

TEST(TimeTextTest, UtcWithMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point t{milliseconds(1797332827412)};
  EXPECT_EQ(FormatUtcMillis(t), "2026-12-15T11:07:07.412Z");
  EXPECT_EQ(FormatUtcMillis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatUtcSeconds(t), "2026-12-15T11:07:07Z");
}

TEST(TimeTextTest, LocalClock) {
  using namespace std::chrono;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is forced to UTC above so the local result does not depend on the machine; the 5 ms value
  // checks three-digit millisecond padding.
  const system_clock::time_point t{milliseconds(1797332827005)};
  EXPECT_EQ(FormatLocalClockMillis(t), "11:07:07.005");
}

}  // namespace
}  // namespace fl
