/*
 * Checks that keys come out 32 characters long, in the URL-safe alphabet, and distinct over 200
 * draws, and that KeyMatches accepts only an exact, non-empty match.
 */
#include "inspect/key.h"

#include <gtest/gtest.h>

#include <set>

namespace fl::inspect {
namespace {

TEST(KeyTest, ThirtyTwoUrlSafeCharactersAndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto key = NewKey();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 32u);  // 24 random bytes
    EXPECT_EQ(
        key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << *key;
    seen.insert(*key);
  }
  // All 200 inserts were kept: no key was drawn twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(KeyTest, MatchesOnlyTheWholeKey) {
  struct Case {
    const char* key;
    const char* presented;
    bool want;
  };
  // The cases cover a change of case, one character short, one too many, nothing presented, and an
  // empty key.
  const Case cases[] = {
      {"abcDEF-_", "abcDEF-_", true}, {"abcDEF-_", "abcdef-_", false},
      {"abcDEF-_", "abcDEF-", false}, {"abcDEF-_", "abcDEF-_x", false},
      {"abcDEF-_", "", false},        {"", "", false},  // no key admits nobody
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyMatches(c.key, c.presented), c.want) << c.key << " / " << c.presented;
  }
}

}  // namespace
}  // namespace fl::inspect
