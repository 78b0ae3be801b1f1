/*
 * Checks TargetPath and QueryParam against fixed targets. Each query case names the expected value
 * or nullopt, covering duplicate names (the first wins), escaped names and values, '+', a stray
 * '%', and a fragment that repeats the name.
 */
#include "inspect/target.h"

#include <gtest/gtest.h>

namespace fl::inspect {
namespace {

TEST(TargetTest, Path) {
  EXPECT_EQ(TargetPath("/"), "/");
  EXPECT_EQ(TargetPath("/?key=a"), "/");
  EXPECT_EQ(TargetPath("/events?key=a&x=1"), "/events");
  EXPECT_EQ(TargetPath("/app.js#top"), "/app.js");
  EXPECT_EQ(TargetPath(""), "");
}

TEST(TargetTest, QueryParameters) {
  struct Case {
    const char* target;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/?key=abc", "key", "abc"},
      {"/?a=1&key=abc&key=def", "key", "abc"},  // the first one
      {"/?key=", "key", ""},
      {"/?key", "key", ""},
      {"/?keys=abc", "key", std::nullopt},
      {"/", "key", std::nullopt},
      {"/?key=a%2Db%5F", "key", "a-b_"},
      {"/?k%65y=v", "key", "v"},
      {"/?key=a+b", "key", "a b"},
      {"/?key=100%", "key", "100%"},  // a stray % stays
      {"/?key=x#key=y", "key", "x"},
  };
  for (const auto& c : cases) {
    // The target is streamed into each failure message so the failing case can be identified.
    EXPECT_EQ(QueryParam(c.target, c.name), c.want) << c.target;
  }
}

}  // namespace
}  // namespace fl::inspect
