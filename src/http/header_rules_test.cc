/*
 * Checks CanonicalHeaderKey against a table of inputs and expected names, and spot-checks IsToken
 * and ValidHeaderValue at their edges: empty input, separators, control bytes and non-ASCII bytes.
 */
#include "http/header_rules.h"

#include <gtest/gtest.h>

namespace fl::http {
namespace {

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"content-type", "Content-Type"},
           {"CONTENT-TYPE", "Content-Type"},
           {"x-fernloop-session-id", "X-Fernloop-Session-Id"},
           {"X-FernLoop-Debug", "X-Fernloop-Debug"},
           {"www-authenticate", "Www-Authenticate"},
           {"x--a", "X--A"},
           {"-x", "-X"},
           {"1abc-9z", "1abc-9z"},
           {"x_y-z", "X_y-Z"},
           {"bad name", "bad name"},
           {"bad:name", "bad:name"},
           {"", ""},
       }) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(HeaderRulesTest, TokensAndValues) {
  EXPECT_TRUE(IsToken("GET"));
  EXPECT_TRUE(IsToken("X-Custom_1!#$%&'*+.^`|~"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("GE T"));
  EXPECT_FALSE(IsToken("A(B)"));
  // The two bytes of a UTF-8 letter lie outside the token set.
  EXPECT_FALSE(IsToken("\xc3\xa9"));
  EXPECT_TRUE(ValidHeaderValue("a\tb c \xc3\xa9"));
  EXPECT_TRUE(ValidHeaderValue(""));
  EXPECT_FALSE(ValidHeaderValue("a\rb"));
  EXPECT_FALSE(ValidHeaderValue("a\nb"));
  // The explicit length keeps the NUL byte, which would otherwise end the string at "a".
  EXPECT_FALSE(ValidHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(ValidHeaderValue("a\x7f"));
}

}  // namespace
}  // namespace fl::http
