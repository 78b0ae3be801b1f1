/*
 * Checks CleanPath and JoinPath against the Windows rules, and each failing case reports its
 * input.
 */
#include <gtest/gtest.h>

#include "platform/path.h"

namespace fl::platform {
namespace {

TEST(PathWinTest, CleansWithBackslashesAndKeepsTheVolume) {
  struct Case {
    std::string in, want;
  };
  // "C:x" has no separator after the drive, so it is not rooted and leading ".." survive. After a
  // root, as in "C:\..\x", ".." is dropped.
  const Case cases[] = {
      {"", "."},
      {"C:\\Users\\ana\\AppData\\Roaming\\\\fernloop\\",
       "C:\\Users\\ana\\AppData\\Roaming\\fernloop"},
      {"C:/Users/ana/./AppData/../AppData/Roaming", "C:\\Users\\ana\\AppData\\Roaming"},
      {"C:\\..\\x", "C:\\x"},
      {"C:x\\..\\..\\y", "C:..\\y"},
      {"\\\\server\\share\\dir\\..\\f", "\\\\server\\share\\f"},
      {"AppData\\Roaming\\fernloop", "AppData\\Roaming\\fernloop"},
      {"..\\a\\.\\b", "..\\a\\b"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathWinTest, JoinsWithTheSeparatorAndSkipsEmptyElements) {
  EXPECT_EQ(JoinPath({"C:\\Users\\ana\\AppData\\Roaming", "fernloop"}),
            "C:\\Users\\ana\\AppData\\Roaming\\fernloop");
  // An empty first element adds no separator, so the joined path stays relative instead of being
  // rooted.
  EXPECT_EQ(JoinPath({"", "AppData", "Roaming", "fernloop"}), "AppData\\Roaming\\fernloop");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(PathSeparator(), '\\');
  EXPECT_EQ(HomeVariable(), "USERPROFILE");
}

}  // namespace
}  // namespace fl::platform
