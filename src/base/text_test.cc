/*
 * Unit tests that pin the exact output of the text helpers: three quoting styles, rune counting,
 * Base64, percent-decoding, UTF-8 validation, ASCII case folding and whitespace trimming. Each
 * table case feeds in one input and compares the whole returned string, so any change in an escape
 * form fails a test.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(QuoteTest, BackquotesWhenPossible) {
  // In these cases a tab or printable UTF-8 still allows backquotes. A backquote, newline, DEL
  // byte, invalid byte or unprintable character falls back to double-quoted escaping.
  const std::pair<std::string, std::string> cases[] = {
      {"nosuch", "`nosuch`"},
      {"a\tb", "`a\tb`"},
      {"caf\xc3\xa9", "`caf\xc3\xa9`"},
      {"a`b", R"("a`b")"},
      {"a\nb", R"("a\nb")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteBackquoted(in), want) << in;
  EXPECT_EQ(QuoteBackquotedList({"nosuch"}), "[`nosuch`]");
  // Each element is quoted on its own, so one list can mix both styles; elements are joined by
  // single spaces inside brackets, and an empty list gives only the brackets.
  EXPECT_EQ(QuoteBackquotedList({"a", "b c", "d\ne"}), "[`a` `b c` \"d\\ne\"]");
  EXPECT_EQ(QuoteBackquotedList({}), "[]");
}

TEST(QuoteTest, AsciiQuotingEscapesEveryNonAsciiByte) {
  EXPECT_EQ(QuoteAscii("1x"), R"("1x")");
  EXPECT_EQ(QuoteAscii("a\"b\\"), R"("a\"b\\")");
  EXPECT_EQ(QuoteAscii("\xc2\xb5s"), R"("\xc2\xb5s")");
  // Control bytes use the hex form rather than short escapes like \t, while the DEL byte is
  // expected raw.
  EXPECT_EQ(QuoteAscii("\t\x7f"), "\"\\x09\x7f\"");
  EXPECT_EQ(QuoteAscii("\xff"), R"("\xff")");
}

TEST(TextTest, RuneCount) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("Größe"), 5u);
  EXPECT_EQ(RuneCount("───────────────────"), 19u);
  EXPECT_EQ(RuneCount("🙂x"), 2u);
  // The literal is split because a hex escape would otherwise swallow the following a as another
  // hex digit.
  EXPECT_EQ(RuneCount("\xff\xfe"
                      "a"),
            3u);
  EXPECT_EQ(RuneCount("\xf0\x9f\x99"), 3u);  // truncated sequence: one per byte
}

TEST(TextTest, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want);
    EXPECT_EQ(Base64Decode(want), in);
  }
  // Decoding skips the embedded newline.
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy"), "foobar");
}

TEST(TextTest, PercentDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"p%40ss%3Aw%2fd", "p@ss:w/d"},
      {"%00%ff%FF", std::string("\0\xff\xff", 3)},
      {"a+b%20c", "a+b c"},  // no form decoding: "+" stays
  };
  for (const auto& [in, want] : cases) {
    auto got = PercentDecode(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // The message quotes only the first bad escape, up to three characters, whether valid escapes
  // come before or after it.
  const std::pair<std::string, std::string> bad[] = {
      {"%", "invalid URL escape \"%\""},
      {"ab%4", "invalid URL escape \"%4\""},
      {"%zz%41", "invalid URL escape \"%zz\""},
      {"%41%g1", "invalid URL escape \"%g1\""},
  };
  for (const auto& [in, want] : bad) {
    auto got = PercentDecode(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(TextTest, ValidUtf8AndCaseAndTrim) {
  EXPECT_TRUE(ValidUtf8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUtf8("a\xc3"));         // truncated
  EXPECT_EQ(AsciiLower("X-Fern\xc3\x84"), "x-fern\xc3\x84");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("a", "ab"));
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  // TrimBlanks strips only spaces and tabs, so the carriage return survives; TrimSpace above also
  // drops vertical tab and form feed.
  EXPECT_EQ(TrimBlanks(" \tx\r "), "x\r");
}

}  // namespace
}  // namespace fl
