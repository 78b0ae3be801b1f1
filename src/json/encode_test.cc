/*
 * Checks the encoder's output and error texts against the exact strings Go's encoding/json
 * produces. The cases cover string escaping, the text variant that escapes every control,
 * integers, compaction of raw values and the ObjectWriter member order. One test feeds
 * ObjectWriter's output back through CompactHTMLEscaped to show it comes out unchanged.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <string>

namespace fl::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendStringTest, GoEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not special
      {"\xFF\x41", R"("\ufffdA")"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
      // Overlong forms, encoded surrogates, above U+10FFFF, truncated and
      // stray continuation bytes: one \ufffd per byte.
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"\x80z", R"("\ufffdz")"},
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.in), c.want) << c.in;
  }
}

// C2 A0 (U+00A0) is not a C1 control, so it is kept as raw bytes. <, &, > and U+2028 are still
// escaped as AppendString does.
TEST(AppendTextStringTest, EscapesEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\x7f"
       "b",
       R"("a\u007fb")"},
      {"\xc2\x9b"
       "2J",
       R"("\u009b2J")"},
      {"\x1b[2J\r\n", R"("\u001b[2J\r\n")"},
      {"\xc2\xa0 kept", "\"\xc2\xa0 kept\""},  // U+00A0 is no control
      {"<&>\xe2\x80\xa8", R"("\u003c\u0026\u003e\u2028")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendTextString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(AppendInt64Test, PlainDecimal) {
  std::string out;
  AppendInt64(out, 0);
  out += ' ';
  // INT64_MIN is written as a subtraction because the literal 9223372036854775808 does not fit in
  // int64.
  AppendInt64(out, -9223372036854775807 - 1);
  out += ' ';
  AppendInt64(out, 9223372036854775807);
  out += ' ';
  AppendInt64(out, 1000000);
  EXPECT_EQ(out, "0 -9223372036854775808 9223372036854775807 1000000");
}

// Number text such as -0.0E-0 is kept as written. Unlike AppendString, invalid UTF-8 and a lone
// surrogate escape inside a raw value pass through unchanged.
TEST(CompactHTMLEscapedTest, CompactsAndEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2.5e+3 , true , null ] ,\n\t\"b\" : { } }\r\n",
       R"({"a":[1,2.5e+3,true,null],"b":{}})"},
      {"null", "null"},
      {" \"x\" ", R"("x")"},
      {"-0.0E-0", "-0.0E-0"},
      {R"(["<a & b>", " sp ", "\u003c"])", R"(["\u003ca \u0026 b\u003e"," sp ","\u003c"])"},
      {"[\"\xE2\x80\xA8\xE2\x80\xA9\"]", R"(["\u2028\u2029"])"},
      // Invalid UTF-8 inside a raw value is copied as it is.
      {"[\"\xFF\"]", "[\"\xFF\"]"},
      {R"({"k":"\ud800"})", R"({"k":"\ud800"})"},
  };
  for (const auto& c : cases) {
    auto r = CompactHTMLEscaped(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Output that has already been HTML-escaped and compacted contains no stop bytes or whitespace, so
// a second pass leaves it byte for byte the same.
TEST(CompactHTMLEscapedTest, OwnOutputPassesUnchanged) {
  std::string in;
  ObjectWriter w(in);
  w.String("body", "<\xE2\x80\xA8\xFF&\n>").Int64("n", -5);
  w.Close();
  auto r = CompactHTMLEscaped(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, in);
}

TEST(CompactHTMLEscapedTest, InvalidFailsWithGoText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\xE9", "invalid character '\xC3\xA9' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = CompactHTMLEscaped(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

// The buffer starts with "x" to show the writer appends and does not replace. The failed "h"
// leaves no trace in the output. Map keys come out in byte order, so "A" comes before "a", which
// comes before "b".
TEST(ObjectWriterTest, MembersInCallOrderWithOmissions) {
  std::string out = "x";
  ObjectWriter w(out);
  w.StringOmitEmpty("a", "")
      .String("b", "")
      .Int64("c", 7)
      .Bool("d", false)
      .StringMapOmitEmpty("e", {})
      .StringMap("f", {{"b", "1"}, {"A", "2"}, {"a", "3"}});
  EXPECT_TRUE(w.RawOmitEmpty("g", "").ok());
  EXPECT_FALSE(w.RawOmitEmpty("h", "{bad").ok());
  EXPECT_TRUE(w.RawOmitEmpty("i", " [ 1 ] ").ok());
  w.Close();
  EXPECT_EQ(out, R"(x{"b":"","c":7,"d":false,"f":{"A":"2","a":"3","b":"1"},"i":[1]})");
}

// The failed first member restores first_, so the next member is written without a leading comma.
TEST(ObjectWriterTest, FailedRawAsFirstMemberLeavesNoComma) {
  std::string out;
  ObjectWriter w(out);
  EXPECT_FALSE(w.RawOmitEmpty("p", "nope").ok());
  w.Int64("n", 1);
  w.Close();
  EXPECT_EQ(out, R"({"n":1})");
}

}  // namespace
}  // namespace fl::json
