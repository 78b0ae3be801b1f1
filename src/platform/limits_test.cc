/*
 * Lowers the soft descriptor limit to 64, checks that RaiseOpenFileLimit lifts it to the hard
 * limit, then restores the original limits.
 */
#include "platform/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace fl::platform {
namespace {

TEST(LimitsTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // An unlimited hard limit, or one too low to go under, makes the test meaningless.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) GTEST_SKIP();
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace fl::platform
