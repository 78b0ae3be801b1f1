/*
 * Tests IsValid against hand-picked cases and against Boost.JSON on random token strings, and
 * tests Indent on exact expected outputs, on invalid input and on deep nesting.
 */
#include "json/format.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <string>

#include "json/encode.h"

namespace fl::json {
namespace {

// Nested(3, '[', ']') gives "[[[]]]"; it probes both sides of the depth limit.
std::string Nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(IsValidTest, Cases) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n[1, -0, 0.5, 1e10, 1E-2, -12.5e+3] \n", true},
      {"\"str\"", true},
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"\"\\u00e9\\ud800\\\"\\/\\b\\f\\n\\r\\t\"", true},
      {"\"\xFF\xFE bytes\"", true},  // invalid UTF-8 in strings is accepted
      {"\"\x7f\"", true},
      {"", false},
      {" ", false},
      {"{} {}", false},
      {"{},", false},
      {"01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"NaN", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"\"tab\there\"", false},
      {"\"\\a\"", false},
      {"\"\\u12\"", false},
      {"True", false},
      {"nul", false},
      {"{\"a\"}", false},
      {"[", false},
      {"]", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not whitespace
      {"{}\x0b", false},
      {Nested(10000, '[', ']'), true},
      {Nested(10001, '[', ']'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValid(c.in), c.want) << c.in.substr(0, 60);
  }
}

// Random token soup checked against an independent parser. Boost.JSON
// rejects unpaired surrogate escapes, which we (like Go) accept, so the
// generator produces none.
TEST(IsValidTest, AgreesWithBoostOnRandomInput) {
  const char* const atoms[] = {"{",  "}",  "[",           "]",    ",",    ":",        "\"a\"",
                               "\"", "\\", "1",           "-",    "0",    ".",        "e",
                               "E",  "+",  "2",           "true", "null", "fals",     " ",
                               "\n", "x",  "\"\\u00e9\"", "\xff", "\x01", "\"\x01\"", "\"\\n\""};
  // A fixed seed makes every failing string repeat from run to run.
  std::mt19937 rng(7);
  int valid = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    // Each string joins zero to nine atoms, so the empty string is among the inputs.
    for (unsigned n = rng() % 10; n > 0; --n) s += atoms[rng() % std::size(atoms)];
    boost::json::parse_options opt;
    // Boost is set to the same rules as IsValid: invalid UTF-8 inside strings is accepted, and the
    // nesting limit is the same.
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 10000;
    boost::system::error_code ec;
    boost::json::parse(s, ec, {}, opt);
    const bool mine = IsValid(s);
    // An empty error code means Boost parsed the text, so the two verdicts must agree on every
    // string.
    ASSERT_EQ(mine, !ec) << "[" << s << "]";
    if (mine) {
      ++valid;
      // What we derive from valid text stays valid.
      auto compact = CompactHTMLEscaped(s);
      ASSERT_TRUE(compact.ok()) << s;
      ASSERT_TRUE(IsValid(*compact)) << s;
      ASSERT_TRUE(IsValid(Indent(s))) << s;
    }
  }
  // Without this check, a generator that produced only invalid strings would pass trivially.
  EXPECT_GT(valid, 1000);  // the generator must reach valid texts too
}

TEST(IndentTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[]})", "{\n  \"a\": 1,\n  \"b\": []\n}"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{ \n }", "{}"},
      {"1.0e+2", "1.0e+2"},
      {" \n [1.0e+2,-0,\"a\\u0041 \\n\"]", "[\n  1.0e+2,\n  -0,\n  \"a\\u0041 \\n\"\n]"},
      {"{\"a\":{\"b\":[1,{}],\"c\":null}}",
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      {}\n    ],\n    \"c\": null\n  }\n}"},
      {"[[[]]]", "[\n  [\n    []\n  ]\n]"},
      {"{\"k\" :\t\"v\"}  \n", "{\n  \"k\": \"v\"\n}  \n"},
      {"\"s\" ", "\"s\" "},
      {"true\r\n", "true\r\n"},
      // Strings are copied byte for byte, HTML characters and all.
      {"{\"<x>\":\"a&b \xFF\"}", "{\n  \"<x>\": \"a&b \xFF\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Indent(c.in), c.want) << c.in;
  }
}

TEST(IndentTest, InvalidReturnedUnchanged) {
  EXPECT_EQ(Indent("{\"a\":"), "{\"a\":");
  EXPECT_EQ(Indent("not json"), "not json");
}

TEST(IndentTest, DeepNesting) {
  const std::string in = Nested(5000, '[', ']');
  const std::string out = Indent(in);
  // Only a prefix is compared: the second level's line starts with four blanks, and only the first
  // two fall inside the eight bytes.
  EXPECT_EQ(out.substr(0, 8), "[\n  [\n  ");
  // The outermost closer returns to depth 0, so the text ends with a bare line break and ']'.
  EXPECT_EQ(out.substr(out.size() - 2), "\n]");
}

}  // namespace
}  // namespace fl::json
