/*
 * Checks ParseHeaders on table cases: split at the first colon, values untrimmed, entries without
 * a colon skipped, an empty name kept, a later duplicate winning, and names differing only in case
 * kept apart.
 */
#include "session/listen_options.h"

#include <gtest/gtest.h>

namespace fl::session {
namespace {

TEST(ParseHeadersTest, SplitsAtFirstColonWithoutTrimming) {
  struct Case {
    std::vector<std::string> entries;
    HeaderMap want;
  };
  const Case cases[] = {
      {{"X-A: 1", "X-B:2", "X-C:3"}, {{"X-A", " 1"}, {"X-B", "2"}, {"X-C", "3"}}},
      {{"no-colon", ":empty-name", "X-Time:12:30"}, {{"", "empty-name"}, {"X-Time", "12:30"}}},
      {{"X-A:1", "X-A:2"}, {{"X-A", "2"}}},
      {{"x-a:1", "X-A:2"}, {{"x-a", "1"}, {"X-A", "2"}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHeaders(c.entries), c.want);
}

}  // namespace
}  // namespace fl::session
