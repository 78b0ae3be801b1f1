/*
 * Covers the writer and the scalar helpers. It checks WriteDocument's choice of plain,
 * single-quoted, double-quoted or block style for each text, and round trips of awkward texts
 * through WriteDocument then ParseDocument in five document shapes. It also checks ResolvePlain's
 * typing of unquoted scalars, parse-level typing of quoted and block values, NaturalLess key
 * ordering, and the nested layout of written maps and lists. Written output nests by four spaces
 * per level, and a text is quoted whenever its plain form would read back as something else.
 */
#include "config/yaml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fl::config::yaml {
namespace {

// Builds a one-entry map so each case compares exactly the text written for one key.
std::string WriteOne(const std::string& key, const Value& v) {
  return WriteDocument(Value::Map({{key, v}}));
}

TEST(YamlStyleTest, ChoosesQuotingByHowTheTextReadsBack) {
  struct Case {
    std::string text;
    std::string line;  // the written line for key "k"
  };
  // Texts that look like numbers, booleans or null, or like words such as yes, y and off, get
  // double quotes. Texts with edge spaces, a leading indicator, or a colon-space or space-hash
  // inside get single quotes, and control characters force double quotes with escapes. Newlines
  // give a literal block whose chomping matches the trailing newlines: none gives |-, one gives |,
  // more gives |+. An explicit indent of 4 is added when the first line starts with a space or is
  // empty.
  const std::vector<Case> cases = {
      {"", "k: \"\"\n"},
      {"info", "k: info\n"},
      {"127.0.0.1", "k: 127.0.0.1\n"},
      {"https://cli-gateway.fernloop.io", "k: https://cli-gateway.fernloop.io\n"},
      {"set-cookie", "k: set-cookie\n"},
      {"3000", "k: \"3000\"\n"},
      {"-12", "k: \"-12\"\n"},
      {"0x1F", "k: \"0x1F\"\n"},
      {"1.5", "k: \"1.5\"\n"},
      {"1e3", "k: \"1e3\"\n"},
      {".inf", "k: \".inf\"\n"},
      {"true", "k: \"true\"\n"},
      {"False", "k: \"False\"\n"},
      {"null", "k: \"null\"\n"},
      {"~", "k: \"~\"\n"},
      {"yes", "k: \"yes\"\n"},
      {"N", "k: \"N\"\n"},
      {"off", "k: \"off\"\n"},
      {"1:20", "k: \"1:20\"\n"},
      {" lead", "k: ' lead'\n"},
      {"trail ", "k: 'trail '\n"},
      {"-dash", "k: '-dash'\n"},
      {"*star", "k: '*star'\n"},
      {"it's", "k: it's\n"},
      {"'q", "k: \"'q\"\n"},
      {"a: b", "k: 'a: b'\n"},
      {"a #b", "k: 'a #b'\n"},
      {"a#b", "k: a#b\n"},
      {"end:", "k: 'end:'\n"},
      {"tab\x01", "k: \"tab\\x01\"\n"},
      {"cr\r", "k: \"cr\\r\"\n"},
      {"x\ny", "k: |-\n    x\n    y\n"},
      {"x\n", "k: |\n    x\n"},
      {"x\n\n", "k: |+\n    x\n\n"},
      {"\n", "k: |4+\n\n"},
      {"y", "k: \"y\"\n"},
      {" x\ny", "k: |4-\n     x\n    y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteOne("k", Value::Text(c.text)), c.line) << "text: " << c.text;
  }
}

TEST(YamlRoundTripTest, TrickyTextsReadBackUnchanged) {
  // The texts are ones a writer could get wrong: number, boolean and null look-alikes in several
  // bases and cases, leading and trailing space, each YAML indicator at the start, document
  // markers, quotes, a backslash, control and non-ASCII characters, and newline patterns that
  // exercise block chomping.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "3000",
      "0o17",
      "1_000",
      "1:20:30",
      "yes",
      "No",
      "ON",
      "NULL",
      "~",
      ".NaN",
      "-.inf",
      " ",
      "  two",
      "x ",
      "\t",
      "-",
      "- item",
      "? q",
      ": c",
      "[a]",
      "{a}",
      "#c",
      "&a",
      "*a",
      "!t",
      "|",
      ">",
      "'",
      "\"",
      "%",
      "@",
      "`",
      "a: b",
      "a #b",
      "a:",
      "---",
      "...",
      "a'b\"c",
      "back\\",
      "é ünï",
      "\x7f",
      "\x01\x02",
      "bell\a",
      "\r\n",
      "a\nb",
      "a\n",
      "a\n\n",
      "\n",
      "\n\n",
      "\na",
      " a\n b",
      "a\n\tb",
      "a\n  \nb",
      "a\n ",
      "x\xc2\x85y",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one string, the escape ends at "bom"
      "\xef\xbb\xbf"
      "bom",
      "https://h/p?q=1#f",
      "a,b",
      "0",
      "+1",
      "1.",
      "e1",
      "0b2",
  };
  for (const auto& t : texts) {
    // Each text is placed in five shapes: a map value, a list item, a nested map value, both
    // values of a map inside a list, and a key whose value is the integer 1.
    for (const Value& doc :
         {Value::Map({{"k", Value::Text(t)}}),
          Value::Map({{"l", Value::List({Value::Text(t), Value::Text("z")})}}),
          Value::Map({{"m", Value::Map({{"n", Value::Text(t)}})}}),
          Value::Map(
              {{"l", Value::List({Value::Map({{"a", Value::Text(t)}, {"b", Value::Text(t)}})})}}),
          Value::Map({{t, Value::Int(1)}})}) {
      std::string written = WriteDocument(doc);
      auto parsed = ParseDocument(written);
      ASSERT_TRUE(parsed.ok()) << "text [" << t << "] wrote:\n"
                               << written << parsed.error().message();
      // at(0) throws if the document read back with no entries, and gtest reports that as a
      // failure.
      const Value& top = parsed->map.at(0).second;
      // The branch is picked by the kind of the value that was written. Text, list and map pick
      // their own branch, and the integer value of the last shape falls to default, which checks
      // the key instead.
      switch (doc.map[0].second.kind) {
        case Value::Kind::kText:
          EXPECT_EQ(top.kind, Value::Kind::kText) << written;
          EXPECT_EQ(top.text, t) << written;
          break;
        case Value::Kind::kList:
          ASSERT_EQ(top.list.size(), doc.map[0].second.list.size()) << written;
          // Both list shapes are kList, so the list of maps is told apart from the list of texts
          // by the kind of its first item.
          if (top.list[0].kind == Value::Kind::kMap) {
            ASSERT_EQ(top.list[0].map.size(), 2u) << written;
            EXPECT_EQ(top.list[0].map[0].second.text, t) << written;
            EXPECT_EQ(top.list[0].map[1].second.text, t) << written;
          } else {
            EXPECT_EQ(top.list[0].text, t) << written;
            EXPECT_EQ(top.list[1].text, "z") << written;
          }
          break;
        case Value::Kind::kMap:
          EXPECT_EQ(top.map.at(0).second.text, t) << written;
          break;
        default:
          EXPECT_EQ(parsed->map.at(0).first, t) << written;
      }
    }
  }
}

TEST(YamlResolveTest, PlainScalarsResolveToTypedValues) {
  // Empty text and any case of null resolve to null, while yes is not a boolean here and stays
  // text.
  EXPECT_EQ(ResolvePlain("").kind, Value::Kind::kNull);
  EXPECT_EQ(ResolvePlain("Null").kind, Value::Kind::kNull);
  EXPECT_TRUE(ResolvePlain("TRUE").bool_value);
  EXPECT_EQ(ResolvePlain("yes").kind, Value::Kind::kText);
  // 0x1F90 is 4096 + 3840 + 144 = 8080, 0o17 and the leading-zero 017 both read as octal 15, and
  // -0b101 is -5.
  EXPECT_EQ(ResolvePlain("0x1F90").int_value, 8080);
  EXPECT_EQ(ResolvePlain("0o17").int_value, 15);
  EXPECT_EQ(ResolvePlain("017").int_value, 15);
  EXPECT_EQ(ResolvePlain("-0b101").int_value, -5);
  EXPECT_EQ(ResolvePlain("-9223372036854775808").int_value, INT64_MIN);
  EXPECT_EQ(ResolvePlain("9223372036854775808").kind, Value::Kind::kFloat);
  EXPECT_DOUBLE_EQ(ResolvePlain("2.5e1").float_value, 25.0);
  EXPECT_EQ(ResolvePlain("127.0.0.1").kind, Value::Kind::kText);
}

TEST(YamlParseTest, QuotedScalarsStayText) {
  // Quoted '12' and "true" stay text, plain 12 is an integer, an empty value is null, a block
  // scalar holding 7 is text, and plain 1 in a flow list is an integer.
  auto v = ParseDocument("a: '12'\nb: \"true\"\nc: 12\nd:\ne: |-\n  7\nf: [x, 1]\n");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->map.size(), 6u);
  EXPECT_EQ(v->map[0].second.kind, Value::Kind::kText);
  EXPECT_EQ(v->map[1].second.kind, Value::Kind::kText);
  EXPECT_EQ(v->map[2].second.kind, Value::Kind::kInt);
  EXPECT_EQ(v->map[3].second.kind, Value::Kind::kNull);
  EXPECT_EQ(v->map[4].second.kind, Value::Kind::kText);
  EXPECT_EQ(v->map[5].second.list[1].kind, Value::Kind::kInt);
}

TEST(YamlParseTest, EmptyDocumentIsAnEmptyMapAndOtherDocumentsFail) {
  auto empty = ParseDocument("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->kind, Value::Kind::kMap);
  EXPECT_TRUE(empty->map.empty());
  auto comment = ParseDocument("# nothing\n");
  ASSERT_TRUE(comment.ok());
  EXPECT_TRUE(comment->map.empty());
  EXPECT_FALSE(ParseDocument("just text\n").ok());
  EXPECT_FALSE(ParseDocument("- a\n").ok());
  auto bad = ParseDocument("a: [\n");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can only match at the start, so comparing with 0 checks that the message
  // begins with the error prefix.
  EXPECT_EQ(bad.error().message().rfind("yaml: error at line", 0), 0u) << bad.error().message();
}

TEST(YamlNaturalOrderTest, SortsKeysTheWriterWay) {
  // The keys start in reverse of the expected order, so a sort that leaves them unchanged fails.
  std::vector<std::string> keys = {"token",        "request_timeout_ms", "redact_headers",
                                   "project_id",   "log_level",          "endpoint",
                                   "default_port", "default_host",       "auto_reconnect"};
  std::sort(keys.begin(), keys.end(), NaturalLess);
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_reconnect", "default_host", "default_port",
                                            "endpoint", "log_level", "project_id", "redact_headers",
                                            "request_timeout_ms", "token"}));
  struct Case {
    std::string less, more;
  };
  const std::vector<Case> cases = {
      {"a2", "a10"},  // digit runs by value
      {"a", "ab"},    // a prefix first
      {"a_b", "ab"},  // a non-letter before a letter
      {"1a", "1_"},   // after digits, a letter first
      {"A", "a"},     // letters by code point
      {"x9y", "x10a"},
  };
  // Each pair is checked in both directions, so a comparator that calls both orders less fails.
  for (const auto& c : cases) {
    EXPECT_TRUE(NaturalLess(c.less, c.more)) << c.less << " < " << c.more;
    EXPECT_FALSE(NaturalLess(c.more, c.less)) << c.more << " > " << c.less;
  }
}

TEST(YamlWriteTest, NestedAndTypedValuesLayout) {
  // Map m holds x before w, and the expected output keeps that order, so WriteDocument writes
  // entries as given rather than sorting them.
  Value doc = Value::Map({
      {"b", Value::Bool(false)},
      {"e", Value::List({})},
      {"f", Value::Float(2)},
      {"g", Value::Float(0.25)},
      {"m", Value::Map({{"x", Value::Int(-1)}, {"w", Value::Map({})}})},
      {"nil", Value::Null()},
      {"s",
       Value::List({Value::Map({{"p", Value::Int(1)}, {"q", Value::List({Value::Text("r")})}})})},
  });
  // Empty lists and maps are written in flow form as [] and {}, and a whole-number float gets .0
  // so it reads back as a float rather than an int. A map inside a list starts on the dash line,
  // with its later keys aligned two columns past the dash.
  EXPECT_EQ(WriteDocument(doc),
            "b: false\n"
            "e: []\n"
            "f: 2.0\n"
            "g: 0.25\n"
            "m:\n"
            "    x: -1\n"
            "    w: {}\n"
            "nil: null\n"
            "s:\n"
            "    - p: 1\n"
            "      q:\n"
            "          - r\n");
  auto back = ParseDocument(WriteDocument(doc));
  ASSERT_TRUE(back.ok());
  // Index 2 is f, written as 2.0, and index 5 is nil, so these check that typed forms survive the
  // round trip.
  EXPECT_EQ(back->map[2].second.kind, Value::Kind::kFloat);
  EXPECT_EQ(back->map[5].second.kind, Value::Kind::kNull);
  EXPECT_EQ(back->map[6].second.list[0].map[1].second.list[0].text, "r");
}

}  // namespace
}  // namespace fl::config::yaml
