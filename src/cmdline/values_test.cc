/*
 * Table-driven tests for the value parsers and FormatDuration. Each case pairs an input with
 * either the expected value or the exact error text, and an empty error string means success. The
 * cases sit on the edges: the int64 limits for integers and durations, prefix and underscore
 * rules, the accepted boolean spellings, fraction truncation, and CSV quoting across lines. A
 * round-trip test checks that ParseDuration reads back what FormatDuration writes.
 */
#include "cmdline/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace fl::cmdline {
namespace {

using namespace std::chrono_literals;

// want is checked only when error is empty.
struct IntCase {
  std::string in;
  int64_t want;
  std::string error;  // empty: success
};

// A bare leading 0 means octal, so "017" is 15 and "08" is invalid. An underscore may follow a
// prefix but must otherwise sit between digits. The limits are exactly int64's, and one past
// either end is out of range rather than invalid syntax.
TEST(ParseIntTest, AcceptsGoIntegerSyntax) {
  const IntCase cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"-0b11", -3, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"abc", 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"0x", 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"1.5", 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"_1", 0, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"9223372036854775808", 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<int64_t> got = ParseInt(c.in);
    if (c.error.empty()) {
      // ASSERT keeps value() from being read out of an error result.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Only the six listed spellings per truth value pass. The failure message quotes the input
// exactly, even when it is empty or padded.
TEST(ParseBoolTest, AcceptsGoSpellingsOnly) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(s).value()) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(s).value()) << s;
  }
  for (const char* s : {"yes", "tRUE", "", " true"}) {
    const Result<bool> got = ParseBool(s);
    ASSERT_FALSE(got.ok()) << s;
    EXPECT_EQ(got.error().message(),
              "strconv.ParseBool: parsing \"" + std::string(s) + "\": invalid syntax");
  }
}

struct DurationCase {
  std::string in;
  std::chrono::nanoseconds want;
  std::string error;
};

// A fraction keeps only the digits that fit. Units may repeat and add up. "9223372036854775808ns"
// fails although the same magnitude with a minus sign parses. An unknown unit is quoted with its
// non-ASCII bytes escaped.
TEST(ParseDurationTest, AcceptsGoDurationSyntax) {
  const DurationCase cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"+0", 0ns, ""},
      {"30s", 30s, ""},
      {"1m30s", 90s, ""},
      {"1500ms", 1500ms, ""},
      {"1.5h", 90min, ""},
      {"-2s", -2s, ""},
      {"+5s", 5s, ""},
      {"300us", 300us, ""},
      {"300\xC2\xB5s", 300us, ""},  // micro sign
      {"300\xCE\xBCs", 300us, ""},  // Greek mu
      {"7ns", 7ns, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"1h1h", 2h, ""},
      {"1.0000000000000000000001s", 1s, ""},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), ""},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), ""},
      {"", 0ns, R"(time: invalid duration "")"},
      {"xyz", 0ns, R"(time: invalid duration "xyz")"},
      {"-", 0ns, R"(time: invalid duration "-")"},
      {".", 0ns, R"(time: invalid duration ".")"},
      {".s", 0ns, R"(time: invalid duration ".s")"},
      {"1", 0ns, R"(time: missing unit in duration "1")"},
      {"1s2", 0ns, R"(time: missing unit in duration "1s2")"},
      {"1x", 0ns, R"(time: unknown unit "x" in duration "1x")"},
      {"3\xC3\xA9ks", 0ns, R"(time: unknown unit "\xc3\xa9ks" in duration "3\xc3\xa9ks")"},
      {"9223372036854775808ns", 0ns, R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", 0ns, R"(time: invalid duration "3000000h")"},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseDuration(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->count(), c.want.count());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Units step down below one hour, one minute, one second, one millisecond and one microsecond,
// with trailing fraction zeros trimmed. Once hours or minutes appear, the smaller units are always
// written, as in "2m0s" and "1h0m0s". INT64_MIN prints its full magnitude.
TEST(FormatDurationTest, MatchesGoDurationString) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// Inputs reach different output forms: 999000ns prints in microseconds, 61e9 ns as "1m1s", 90000e9
// ns as "25h0m0s", and -180e9 ns as "-3m0s".
TEST(FormatDurationTest, RoundTripsThroughParse) {
  for (const std::chrono::nanoseconds d :
       {1ns, 999000ns, 61000000000ns, 90000000000000ns, -180000000000ns}) {
    const auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), d.count());
  }
}

struct CsvCase {
  std::string in;
  std::vector<std::string> want;
  std::string error;
};

// Spaces inside fields are kept, empty fields count, and a trailing comma adds an empty field. A
// quoted line break stays in the field. A "\r\n" ends the record, so only "a" is read.
TEST(ParseCsvRecordTest, ReadsOneRecord) {
  const CsvCase cases[] = {
      {"", {}, ""},
      {"a", {"a"}, ""},
      {"X-B:2,X-C:3", {"X-B:2", "X-C:3"}, ""},
      {R"("a,b",c)", {"a,b", "c"}, ""},
      {" a , b ", {" a ", " b "}, ""},
      {"a,,b", {"a", "", "b"}, ""},
      {"a,", {"a", ""}, ""},
      {R"("a""b")", {"a\"b"}, ""},
      {R"("")", {""}, ""},
      {"\"a\nb\",c", {"a\nb", "c"}, ""},
      {"a\r\nb", {"a"}, ""},
      {"\n\nx,y", {"x", "y"}, ""},
      {"a\r", {"a"}, ""},
      {R"(a"b)", {}, R"(parse error on line 1, column 2: bare " in non-quoted-field)"},
      {R"(x,a"b)", {}, R"(parse error on line 1, column 4: bare " in non-quoted-field)"},
      {R"("a"b)",
       {},
       R"(parse error on line 1, column 3: extraneous or missing " in quoted-field)"},
      {R"("abc)",
       {},
       R"(parse error on line 1, column 5: extraneous or missing " in quoted-field)"},
      {"\"ab\ncd",
       {},
       R"(record on line 1; parse error on line 2, column 3: extraneous or missing " in quoted-field)"},
      {"\n", {}, "EOF"},
  };
  for (const CsvCase& c : cases) {
    SCOPED_TRACE(c.in);
    // Each case parses the text on its own, so a failure in one case cannot affect the next.
    const auto got = ParseCsvRecord(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace fl::cmdline
