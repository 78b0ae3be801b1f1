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
  struct Case {
    std::string name, text, error;
  };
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
  for (const auto& c : cases) {
    auto r = ParseDocument(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// Near misses of the cases above that are well-formed and must still load.
TEST(YamlReadTest, WellFormedNearMissesLoad) {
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
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    const Value* found = nullptr;
    for (const auto& [k, v] : r->map) {
      if (k == c.key) found = &v;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->kind, Value::Kind::kText) << c.name;
    EXPECT_EQ(found->text, c.text_value) << c.name;
  }
}

TEST(YamlReadTest, FlowAndBlockCollectionsKeepTheirShape) {
  auto r =
      ParseDocument("redact_headers:\n  -\ta\n  - b\nm: {x, y: }\nl: [1, '2', ~]\n~: nothing\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->map.size(), 4u);
  EXPECT_EQ(r->map[0].second.list.size(), 2u);
  EXPECT_EQ(r->map[0].second.list[0].text, "a");
  ASSERT_EQ(r->map[1].second.map.size(), 2u);
  EXPECT_EQ(r->map[1].second.map[0].first, "x");
  EXPECT_EQ(r->map[1].second.map[0].second.kind, Value::Kind::kNull);
  EXPECT_EQ(r->map[1].second.map[1].second.kind, Value::Kind::kNull);
  EXPECT_EQ(r->map[2].second.list[0].kind, Value::Kind::kInt);
  EXPECT_EQ(r->map[2].second.list[1].kind, Value::Kind::kText);
  EXPECT_EQ(r->map[2].second.list[2].kind, Value::Kind::kNull);
  EXPECT_EQ(r->map[3].first, "");  // a null key
}

TEST(YamlReadTest, NothingButCommentsOrMarkersIsAnEmptyMap) {
  for (const std::string text : {"", "\n", "# c\n", "---\n", "--- # c\n...\n", "~\n"}) {
    auto r = ParseDocument(text);
    ASSERT_TRUE(r.ok()) << text << r.error().message();
    EXPECT_EQ(r->kind, Value::Kind::kMap);
    EXPECT_TRUE(r->map.empty()) << text;
  }
}

// What the reader accepts, each shown as the writer writes the tree it
// reads to: the kinds (a quoted "1" is text, a plain 1 an int), the order
// and the exact texts in one string.
TEST(YamlReadTest, AcceptedInputsReadToTheirTrees) {
  struct Case {
    std::string name, text, tree;
  };
  const std::vector<Case> cases = {
      {"sequence at its key's indentation", "l:\n- a\n- b\nk: c\n", "l:\n    - a\n    - b\nk: c\n"},
      {"compact maps in a sequence", "l:\n  - a: 1\n    b: [x]\n  - c: {}\n",
       "l:\n    - a: 1\n      b:\n          - x\n    - c: {}\n"},
      {"compact sequences in a sequence", "l:\n  - - a\n    - b\n  -\n    - c\n",
       "l:\n    -\n        - a\n        - b\n    -\n        - c\n"},
      {"nested maps and comments",
       "# head\na: # after the key\n  b: 1 # after\n\n  # inside\n  c:\n"
       "      d: x\n# tail\n",
       "a:\n    b: 1\n    c:\n        d: x\n"},
      {"plain text with colons and hashes", "u: http://h:80/p?q#f\nv: a:b #c\n",
       "u: http://h:80/p?q#f\nv: a:b\n"},
      {"resolution of plain scalars",
       "i: 0x1F\no: 0o17\nf: 1e3\nb: False\nn: NULL\ne:\nt: ~\ninf: -.inf\ns: '1'\nq: \"true\"\n",
       "i: 31\no: 15\nf: 1000.0\nb: false\n\"n\": null\ne: null\nt: null\ninf: -.inf\ns: \"1\"\n"
       "q: \"true\"\n"},
      {"double-quoted escapes", "a: \"\\N\\_\\L\\P\\U0001F600\\/\\ \\e\\0\"\n",
       "a: \"\\x85\xc2\xa0\\u2028\\u2029\xf0\x9f\x98\x80/ \\e\\0\"\n"},
      {"escaped line break keeps the blank before it", "a: \"x \\\n    y\"\n", "a: x y\n"},
      {"folding of empty lines", "a: \"x\n\n\n  y\"\nb: p\n\n  q\n",
       "a: |-\n    x\n\n    y\nb: |-\n    p\n    q\n"},
      {"literal, clipped", "a: |\n  x\n\n   y\n\n\nb: 1\n", "a: |\n    x\n\n     y\nb: 1\n"},
      {"literal, stripped and kept", "a: |-\n  x\n\nb: |+\n  y\n\nc: 1\n",
       "a: x\nb: |+\n    y\n\nc: 1\n"},
      {"literal with an indentation indicator", "a: |2-\n     x\n    y\n",
       "a: |4-\n       x\n      y\n"},
      {"literal ends at the end of the text", "a: |\n  x", "a: |\n    x\n"},
      {"quoted and null keys", "'a b': 1\n\"k\\t\": 2\n~: 3\n", "a b: 1\n'k\t': 2\n\"\": 3\n"},
      {"flow collections over lines", "l: [a, 'b', \"c\",\n  [d], {e: f, g}, ]\n",
       "l:\n    - a\n    - b\n    - c\n    -\n        - d\n    - e: f\n      g: null\n"},
      {"JSON in a flow map", "m: {\"a\":1, \"b\": [true, null]}\n",
       "m:\n    a: 1\n    b:\n        - true\n        - null\n"},
      {"markers, directive and a closing comment", "%YAML 1.2\n--- # start\na: 1\n...\n# end\n",
       "a: 1\n"},
      {"a map indented as a whole", "  a: 1\n  b: 2\n", "a: 1\nb: 2\n"},
  };
  for (const auto& c : cases) {
    auto r = ParseDocument(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(WriteDocument(*r), c.tree) << c.name;
  }
}

// What the reader refuses, beyond malformed YAML: the parts of YAML that a
// configuration file has no use for, and the spots where YAML readers
// disagree; each at the exact line and column.
TEST(YamlReadTest, RefusedInputsNameTheSpot) {
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"anchor", "a: 1\nb: &x 2\n", "line 2, column 4: anchors are not supported"},
      {"alias in a flow sequence", "a: [1, *x]\n", "line 1, column 8: aliases are not supported"},
      {"tag", "a: !!str 1\n", "line 1, column 4: tags are not supported"},
      {"folded scalar", "a: >\n  x\n", "line 1, column 4: folded block scalars are not supported"},
      {"explicit key in a flow map", "m: {? a: 1}\n",
       "line 1, column 5: explicit keys are not supported"},
      {"empty key", ": 1\n", "line 1, column 1: a map key may not be empty"},
      {"pair in a flow sequence", "l: [a: 1]\n",
       "line 1, column 5: key: value pairs are not supported in a flow sequence"},
      {"duplicate key in a flow map", "m: {a: 1, 'a': 2}\n",
       "line 1, column 12: duplicate key \"a\""},
      {"map on the line of its key", "a: b: c\n",
       "line 1, column 5: mapping values are not allowed here"},
      {"sequence on the line of its key", "a: - b\n",
       "line 1, column 4: block sequence entries are not allowed here"},
      {"tab before a key", "a:\n  b: 1\n \tc: 2\n",
       "line 3, column 2: tab character may not be used as indentation"},
      {"tab in a blank line inside a map", "a:\n  b: 1\n\t\n  c: 2\n",
       "line 3, column 1: tab character may not be used as indentation"},
      {"tab in a blank line of a quoted scalar", "a: 'x\n\t\n  y'\n",
       "line 2, column 1: tab character may not be used as indentation"},
      {"tab in a blank line of a plain scalar", "m:\n  k: a\n \t\n    b\n",
       "line 3, column 2: tab character may not be used as indentation"},
      {"block scalar after a dash and a tab", "l:\n  -\t|\n    x\n",
       "line 2, column 5: tab character may not be used as indentation"},
      {"colon starting the line after a multi-line plain scalar", "k:\n a\n b\n:x: 1\n",
       "line 2, column 2: invalid multiline plain key"},
      {"two tabs after a dash", "l:\n  -\t\t'a'\n",
       "line 2, column 6: tab character may not be used as indentation"},
      {"lone carriage return", "a: 1\rb: 2\n",
       "line 1, column 5: a carriage return must be followed by a line feed"},
      {"empty entry at the key's indentation", "l:\n-\n- a\n",
       "line 2, column 1: an empty entry of a sequence at its key's indentation (write null)"},
      {"block scalar without text", "a: |\nb: 1\n",
       "line 2, column 1: a block scalar without text (\"\" is the empty text)"},
      {"bad block scalar header", "a: |x\n  y\n", "line 1, column 5: invalid block scalar header"},
      {"unknown directive", "%TAG ! x\n---\na: 1\n",
       "line 1, column 1: only the %YAML directive is allowed"},
      {"YAML 1.1", "%YAML 1.1\n---\na: 1\n",
       "line 1, column 7: unsupported YAML version (1.2 is read)"},
      {"content on the start marker's line", "--- a: 1\n",
       "line 1, column 5: content on the document start line (---) is not supported"},
      {"surrogate escape", "a: \"\\ud800\"\n",
       "line 1, column 5: double-quoted scalar has invalid Unicode escape"},
      {"key too long", std::string(1025, 'k') + ": 1\n",
       "line 1, column 1: a map key may not be longer than 1024 characters"},
      {"too deeply nested", std::string(200, '[') + std::string(200, ']'),
       "line 1, column 102: too deeply nested"},
      {"column counts characters, not bytes", "\xc3\xa9: \"\\q\"\n",
       "line 1, column 5: invalid escape 'q' in double-quoted string"},
  };
  for (const auto& c : cases) {
    auto r = ParseDocument(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "yaml: error at " + c.error) << c.name;
  }
}

// An input the fuzzer once crashed the reader with (two escaped quotes in a
// row in single-quoted scalars), kept in its corpus and replayed here.
TEST(YamlReadTest, TheFuzzersTwoEscapedQuotesInARowAreRead) {
  std::ifstream in(std::string(FL_SOURCE_DIR) +
                   "/fuzz/corpus/fuzz_config_yaml/two-escaped-quotes-in-a-row");
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text, ":+'':+'':");
  (void)ParseDocument(text);  // read or refused, never a crash
}

}  // namespace
}  // namespace fl::config::yaml
