/*
 * Drives ParseDocument with small YAML texts and checks each outcome. Malformed or rule-breaking
 * inputs must fail with one exact message carrying a line and column, and near-miss inputs must
 * load with the expected text value. A parsed result is read as a Value whose map is a sequence of
 * key/value pairs in document order, so tests index entries by position. Other tests cover flow
 * and block collection shapes, inputs that reduce to an empty map, and a stored fuzzer corpus file
 * that must be read or refused without crashing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/yaml.h"

namespace fl::config::yaml {
namespace {

// Each class of malformed YAML, and each rule of the file on top of YAML,
// with the exact error: a file like these is refused, never read as
// something else.
TEST(YamlReadTest, MalformedDocumentsAreRefusedNamingTheLine) {
  // Each case pairs a label, used only in failure output, with an input text and the full expected
  // error string. The comparison is exact, so any change to the reader's wording, line or column
  // breaks the matching entry.
  struct Case {
    std::string name, text, error;
  };
  // Lines and columns count from 1. In token: "a"#b the key takes columns 1 to 5, the colon 6, the
  // space 7 and the quotes 8 and 10, so the glued hash is at column 11. The nul case builds its
  // string with an explicit length of 11 so the embedded zero byte and the text after it are kept;
  // a plain literal would end at the zero.
  const std::vector<Case> cases = {
      {"unterminated double", "endpoint: \"unterminated\ntoken: abc\n",
       "yaml: error at line 1, column 11: wrongly indented double-quoted scalar"},
      {"unterminated single", "endpoint: 'unterminated\ntoken: abc\n",
       "yaml: error at line 1, column 11: wrongly indented single-quoted scalar"},
      {"unterminated double at end", "token: \"abc",
       "yaml: error at line 1, column 9: double-quoted scalar without closing quote"},
      {"unterminated multiline", "token: \"a\n  b\n",
       "yaml: error at line 1, column 9: double-quoted scalar without closing quote"},
      {"quoted continuation not indented", "token: \"a\nb\"\n",
       "yaml: error at line 1, column 8: wrongly indented double-quoted scalar"},
      {"tab indent seq", "redact_headers:\n\t- a\n",
       "yaml: error at line 2, column 1: tab character may not be used as indentation"},
      {"tab indent key", "\ttoken: a\n",
       "yaml: error at line 1, column 1: tab character may not be used as indentation"},
      {"bad escape", "token: \"a\\qb\"\n",
       "yaml: error at line 1, column 10: invalid escape 'q' in double-quoted string"},
      {"short hex escape", "token: \"a\\x4\"\n",
       "yaml: error at line 1, column 10: double-quoted scalar has invalid hex escape"},
      {"duplicate key", "token: a\ntoken: b\n",
       "yaml: error at line 2, column 1: duplicate key \"token\""},
      {"duplicate key nested", "m:\n  a: 1\n  a: 2\n",
       "yaml: error at line 3, column 3: duplicate key \"a\""},
      {"duplicate via alias", "&k token: a\n*k : b\n",
       "yaml: error at line 1, column 1: anchors are not supported"},
      {"duplicate quoted and plain", "token: a\n'token': b\n",
       "yaml: error at line 2, column 2: duplicate key \"token\""},
      {"stray after doc end", "token: a\n...\ngarbage\n",
       "yaml: error at line 2, column 1: more than one document (a configuration file holds one)"},
      {"content on doc end line", "token: a\n... garbage\n",
       "yaml: error at line 2, column 5: invalid content after document end marker"},
      {"second document", "token: a\n---\ntoken: b\n",
       "yaml: error at line 2, column 1: more than one document (a configuration file holds one)"},
      {"empty second document", "token: a\n---\n",
       "yaml: error at line 2, column 1: more than one document (a configuration file holds one)"},
      {"seq then map", "- a\nb: c\n",
       "yaml: error at line 2, column 1: invalid scalar at the end of block sequence"},
      {"unbalanced flow seq", "redact_headers: [a, b\n",
       "yaml: error at line 2, column 1: flow sequence without a closing bracket"},
      {"unbalanced flow map", "token: {a: b\n",
       "yaml: error at line 2, column 1: missing comma in flow mapping"},
      {"extra close bracket", "redact_headers: [a, b]]\n",
       "yaml: error at line 1, column 23: flow sequence with invalid extra closing bracket"},
      {"extra comma", "redact_headers: [a,,b]\n",
       "yaml: error at line 1, column 20: flow sequence with invalid extra comma"},
      {"comment glued to quote", "token: \"a\"#b\n",
       "yaml: error at line 1, column 11: invalid comment without whitespace after double-quoted "
       "scalar"},
      {"content after quote", "token: \"a\" b\n",
       "yaml: error at line 1, column 12: invalid trailing content after double-quoted scalar"},
      {"key without colon", "token abc\nendpoint: x\n",
       "yaml: error at line 1, column 1: invalid multiline plain key"},
      {"indented stray key", "token: a\n  project_id: b\n",
       "yaml: error at line 1, column 8: invalid multiline plain key"},
      {"bad dedent", "a:\n  b: 1\n c: 2\n",
       "yaml: error at line 3, column 2: invalid indentation in mapping"},
      {"undefined alias", "token: *nope\n",
       "yaml: error at line 1, column 8: aliases are not supported"},
      {"anchor and alias", "x: &v a\ntoken: *v\n",
       "yaml: error at line 1, column 4: anchors are not supported"},
      {"non-specific tag", "token: ! 12\n",
       "yaml: error at line 1, column 8: tags are not supported"},
      {"explicit key", "? token\n: a\n",
       "yaml: error at line 1, column 1: explicit keys are not supported"},
      {"control char", "token: a\x01z\n",
       "yaml: error at line 1, column 9: character U+0001 is not allowed"},
      {"nul", std::string("token: a\0b\n", 11),
       "yaml: error at line 1, column 9: character U+0000 is not allowed"},
      {"del", "token: a\x7f\n", "yaml: error at line 1, column 9: character U+007F is not allowed"},
      {"c1", "token: a\xc2\x80\n",
       "yaml: error at line 1, column 9: character U+0080 is not allowed"},
      {"bom middle", "token: a\xef\xbb\xbfz\n",
       "yaml: error at line 1, column 9: character U+FEFF is not allowed"},
      {"invalid utf8", "x: 1\ntoken: \xff\n", "yaml: error at line 2, column 8: invalid UTF-8"},
      {"directive without ---", "%YAML 1.2\ntoken: a\n",
       "yaml: error at line 1, column 1: a directive must be followed by a document start marker "
       "(---)"},
      {"non-scalar key", "[a]: b\n", "yaml: error at line 1, column 1: a map key must be a scalar"},
      {"non-scalar flow key", "m: {[a]: b}\n",
       "yaml: error at line 1, column 5: a map key must be a scalar"},
      {"not a map", "- a\n- b\n", "yaml: error at line 1, column 1: the document is not a map"},
      {"scalar doc", "just text\n", "yaml: error at line 1, column 1: the document is not a map"},
      {"alias bomb",
       "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c "
       "[*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e "
       "[*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n",
       "yaml: error at line 1, column 4: anchors are not supported"},
  };
  // ASSERT_FALSE ends the whole test at the first input that parses, so later cases go unchecked
  // until that one is refused. The case name is streamed so the failure shows which input it was.
  for (const auto& c : cases) {
    auto r = ParseDocument(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // error() is read only after ok() has been asserted false, so the result is known to hold an
    // error here.
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// Near misses of the cases above that are well-formed and must still load.
TEST(YamlReadTest, WellFormedNearMissesLoad) {
  // Each case names the key to look up and the text it must hold. It passes only if that key is
  // present and its value resolved to text rather than another kind.
  struct Case {
    std::string name, text, key, text_value;
  };
  const std::vector<Case> cases = {
      {"bracket inside a plain scalar", "token: a]\n", "token", "a]"},
      {"tab after the colon", "token:\ta\n", "token", "a"},
      {"hash inside a plain scalar", "token: a#b\n", "token", "a#b"},
      {"multi-line plain scalar", "token: a\n  b\n", "token", "a b"},
      {"multi-line quoted scalar", "token: \"a\n  b\"\n", "token", "a b"},
      {"escapes", "token: \"\\x41\\u00e9\\t\"\n", "token", "A\u00e9\t"},
      {"directive before a start marker", "%YAML 1.2\n---\ntoken: a\n", "token", "a"},
      {"byte order mark at the start", "\xef\xbb\xbftoken: a\n", "token", "a"},
      {"CRLF line ends", "token: a\r\nendpoint: b\r\n", "token", "a"},
      {"end marker then a comment", "token: a\n...\n# done\n", "token", "a"},
      {"explicit start", "---\ntoken: a\n", "token", "a"},
      {"two spellings are two keys", "Token: a\ntoken: b\n", "token", "b"},
      {"escaped quotes in a row", "token: 'it''''s'''\n", "token", "it''s'"},
      {"escaped quotes between text", "token: 'ab''''cd''ef'\n", "token", "ab''cd'ef"},
      {"multi-line single-quoted scalar", "token: 'a \n  b\n\n   c'\n", "token", "a b\nc"},
  };
  for (const auto& c : cases) {
    auto r = ParseDocument(c.text);
    // gtest evaluates the streamed message only when the assertion fails, so r.error() is reached
    // only for a result that is not ok.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    const Value* found = nullptr;
    // The map is searched linearly and the last match wins. In the case where two spellings are
    // two keys, Token and token are separate entries, and only the lowercase one, holding b, is
    // found.
    for (const auto& [k, v] : r->map) {
      if (k == c.key) found = &v;
    }
    ASSERT_NE(found, nullptr) << c.name;
    // Checking the kind first catches a value that resolved as a number, boolean or null even if
    // its text would have matched.
    EXPECT_EQ(found->kind, Value::Kind::kText) << c.name;
    EXPECT_EQ(found->text, c.text_value) << c.name;
  }
}

// The document mixes a block sequence with a tab after one dash, a flow map with a key that has no
// value, a flow list of plain, quoted and null items, and a null key. Entries are checked by
// index, which works because the map keeps document order.
TEST(YamlReadTest, FlowAndBlockCollectionsKeepTheirShape) {
  auto r =
      ParseDocument("redact_headers:\n  -\ta\n  - b\nm: {x, y: }\nl: [1, '2', ~]\n~: nothing\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // There are four entries: redact_headers, m, l and the null key.
  ASSERT_EQ(r->map.size(), 4u);
  EXPECT_EQ(r->map[0].second.list.size(), 2u);
  EXPECT_EQ(r->map[0].second.list[0].text, "a");
  ASSERT_EQ(r->map[1].second.map.size(), 2u);
  EXPECT_EQ(r->map[1].second.map[0].first, "x");
  // In {x, y: } both x, written without a colon, and y, with an empty value, resolve to null.
  EXPECT_EQ(r->map[1].second.map[0].second.kind, Value::Kind::kNull);
  EXPECT_EQ(r->map[1].second.map[1].second.kind, Value::Kind::kNull);
  // In [1, '2', ~] the plain 1 resolves to an integer, the quoted '2' stays text and ~ is null.
  EXPECT_EQ(r->map[2].second.list[0].kind, Value::Kind::kInt);
  EXPECT_EQ(r->map[2].second.list[1].kind, Value::Kind::kText);
  EXPECT_EQ(r->map[2].second.list[2].kind, Value::Kind::kNull);
  EXPECT_EQ(r->map[3].first, "");  // a null key
}

// Every input here holds no entries: empty text, a bare newline, a comment, start or end markers,
// or a lone null scalar. Each must give a map kind with no entries rather than being refused as
// not a map.
TEST(YamlReadTest, NothingButCommentsOrMarkersIsAnEmptyMap) {
  for (const std::string text : {"", "\n", "# c\n", "---\n", "--- # c\n...\n", "~\n"}) {
    auto r = ParseDocument(text);
    ASSERT_TRUE(r.ok()) << text << r.error().message();
    EXPECT_EQ(r->kind, Value::Kind::kMap);
    EXPECT_TRUE(r->map.empty()) << text;
  }
}

// An input the fuzzer once crashed the reader with (two escaped quotes in a
// row in single-quoted scalars), kept in its corpus and replayed here.
TEST(YamlReadTest, TheFuzzersTwoEscapedQuotesInARowAreRead) {
  // FL_SOURCE_DIR is a macro giving the source tree prefix. If the corpus file cannot be opened,
  // the test stops at the good() check instead of parsing empty text.
  std::ifstream in(std::string(FL_SOURCE_DIR) +
                   "/fuzz/corpus/fuzz_config_yaml/two-escaped-quotes-in-a-row");
  ASSERT_TRUE(in.good());
  // The extra parentheses around the first iterator keep this a variable definition rather than a
  // function declaration. The iterator pair copies the whole file byte for byte, newlines
  // included.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checking the exact contents makes the test fail if the corpus file is changed into a different
  // input, instead of passing silently on something else.
  ASSERT_EQ(text, ":+'':+'':");
  (void)ParseDocument(text);  // read or refused, never a crash
}

}  // namespace
}  // namespace fl::config::yaml
