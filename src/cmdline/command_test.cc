#include "cmdline/command.h"

#include <gtest/gtest.h>

namespace fl::cmdline {
namespace {

TEST(EditDistanceTest, IgnoresCase) {
  EXPECT_EQ(EditDistanceIgnoreCase("versoin", "version"), 2);
  EXPECT_EQ(EditDistanceIgnoreCase("LISTEN", "listen"), 0);
  EXPECT_EQ(EditDistanceIgnoreCase("", "abc"), 3);
  EXPECT_EQ(EditDistanceIgnoreCase("kitten", "sitting"), 3);
}

}  // namespace
}  // namespace fl::cmdline
