/*
 * Tests that DecodeObject follows the decoding rules in decode.h and returns Go's exact error
 * texts. Each test builds a field table that points into a local record, decodes a text and checks
 * the fields or the message. Most go through RecordFields and Decode, so one Record type covers
 * every field kind plus a nested User. Some build small tables by hand to check key folding and
 * naming. The table borrows the record's members, so the record must outlive each decode.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace fl::json {
namespace {

// Nested record that the "user" key fills through its own table, named "User" in error texts.
struct User {
  std::string id;
  std::string email;
};

// One member per field kind. The defaults (0, false, empty) let a test tell that a member was left
// untouched.
struct Record {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::map<std::string, std::string> tags;
  std::string raw;
  User user;
};

// The nested table is moved into f, so f alone holds pointers into both r and r.user. The returned
// table is valid only while r is alive.
Fields RecordFields(Record& r) {
  Fields user("User");
  user.String("id", &r.user.id).String("email", &r.user.email);
  Fields f("Record");
  f.String("name", &r.name)
      .Int64("count", &r.count)
      .Bool("flag", &r.flag)
      .StringMap("tags", &r.tags)
      .Raw("raw", &r.raw)
      .Object("user", std::move(user));
  return f;
}

// The table is a temporary that lives only for this call, so each decode starts from a fresh table
// over the same record.
Status Decode(std::string_view text, Record& r) {
  return DecodeObject(text, RecordFields(r));
}

// "extra" is unknown and ignored, but it must still be skipped correctly: the "]" inside its
// string must not close the array. Raw keeps the inner spaces of its value but not the spaces
// around it.
TEST(DecodeObjectTest, FillsAllKinds) {
  Record r;
  ASSERT_TRUE(Decode(R"( {"name":"n","count":-42,"flag":true,"tags":{"a":"1","b":"2"},
      "raw": [1, {"x" : null}] ,"user":{"id":"u1","email":"e@x"},"extra":{"deep":[1,"]"]}} )",
                     r)
                  .ok());
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -42);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(r.raw, R"([1, {"x" : null}])");
  EXPECT_EQ(r.user.id, "u1");
  EXPECT_EQ(r.user.email, "e@x");
}

// Only the record's state is checked here; a null top level writes nothing.
TEST(DecodeObjectTest, TopLevelNullLeavesRecordUntouched) {
  Record r;
  r.name = "kept";
  ASSERT_TRUE(Decode(" null ", r).ok());
  EXPECT_EQ(r.name, "kept");
}

// Each case checks the message text only. An empty text and an object cut short both end the input
// early and give the same message.
TEST(DecodeObjectTest, TopLevelNonObjectFails) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type Record"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type Record"},
      {"12", "json: cannot unmarshal number into Go value of type Record"},
      {"true", "json: cannot unmarshal bool into Go value of type Record"},
      {"", "unexpected end of JSON input"},
      {"{\"name\":1", "unexpected end of JSON input"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Record r;
    Status s = Decode(c.in, r);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// Without the whole-text syntax check first, "name":1 would fail as a type error; the later "}"
// with no value is reported instead.
TEST(DecodeObjectTest, SyntaxErrorWinsOverTypeError) {
  Record r;
  Status s = Decode(R"({"name":1, "x":})", r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid character '}' looking for beginning of value");
}

TEST(DecodeObjectTest, KeysMatchIgnoringCaseExactPreferred) {
  Record r;
  ASSERT_TRUE(Decode(R"({"NAME":"a","Count":3,"\u0075ser":{"ID":"x"}})", r).ok());
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.user.id, "x");

  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
  std::string k, s;
  Fields f("T");
  f.String("key", &k).String("sun", &s);
  // The key bytes are KELVIN SIGN then "ey", and LONG S then "UN"; both match only through Unicode
  // folding.
  ASSERT_TRUE(DecodeObject("{\"\xE2\x84\xAA"
                           "ey\":\"1\",\"\xC5\xBF"
                           "UN\":\"2\"}",
                           f)
                  .ok());
  EXPECT_EQ(k, "1");
  EXPECT_EQ(s, "2");

  // Exact match is chosen over a fold match of another field.
  std::string lower, upper;
  Fields g("T");
  g.String("ab", &lower).String("AB", &upper);
  ASSERT_TRUE(DecodeObject(R"({"AB":"u","ab":"l","Ab":"x"})", g).ok());
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "x");  // "Ab" folds onto the first field, later value wins

  // Near misses: a prefix, a longer word and a key with a non-ASCII letter. None of them folds to
  // "type", so v stays empty.
  std::string v;
  Fields h("T");
  h.String("type", &v);
  ASSERT_TRUE(DecodeObject(R"({"typ":"a","types":"b","t\u00ffpe":"c"})", h).ok());
  EXPECT_EQ(v, "");
}

// Scalars take the last value. The second tags object overwrites "b" with "3" and adds "c",
// keeping "a". The second user object sets only email, so id "i" stays. Raw takes the text of the
// last value, quotes included.
TEST(DecodeObjectTest, DuplicatesLaterWinsObjectsMerge) {
  Record r;
  ASSERT_TRUE(Decode(R"({"name":"a","name":"b","count":1,"count":2,
      "tags":{"a":"1","b":"2"},"tags":{"b":"3","c":"4"},
      "user":{"id":"i","email":"e"},"user":{"email":"f"},"raw":{},"raw":"s"})",
                     r)
                  .ok());
  EXPECT_EQ(r.name, "b");
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(r.user.id, "i");
  EXPECT_EQ(r.user.email, "f");
  EXPECT_EQ(r.raw, "\"s\"");
}

// Every null after a real value leaves the earlier value in place, except Raw, which stores the
// text "null".
TEST(DecodeObjectTest, NullLeavesFieldsAndClearsMaps) {
  Record r;
  ASSERT_TRUE(Decode(R"({"name":"a","count":5,"flag":true,"tags":{"a":"1"},"user":{"id":"i"},
      "name":null,"count":null,"flag":null,"user":null,"raw":null})",
                     r)
                  .ok());
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.count, 5);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.user.id, "i");
  EXPECT_EQ(r.tags.size(), 1u);
  EXPECT_EQ(r.raw, "null");

  // The same record is decoded again: a null map empties it. email was never set, and null keeps
  // it empty.
  ASSERT_TRUE(Decode(R"({"tags":null,"user":{"email":null}})", r).ok());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.user.email, "");

  // A null inside a map is not a kind error; it yields an entry with an empty value.
  Record m;
  ASSERT_TRUE(Decode(R"({"tags":{"a":null,"b":"x"}})", m).ok());
  EXPECT_EQ(m.tags, (std::map<std::string, std::string>{{"a", ""}, {"b", "x"}}));
}

// Only Int64 errors quote the number's text. Paths join the table's type name with the keys from
// the root field down: a map value gives Record.tags.X-A, and the nested table gives User.user.id.
TEST(DecodeObjectTest, WrongKindsFail) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Record.name of type string"},
      {R"({"NAME":true})",
       "json: cannot unmarshal bool into Go struct field Record.name of type string"},
      {R"({"name":{}})",
       "json: cannot unmarshal object into Go struct field Record.name of type string"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Record.count of type int64"},
      {R"({"count":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Record.count of type int64"},
      {R"({"count":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Record.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.count of "
       "type int64"},
      {R"({"count":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field Record.count of "
       "type int64"},
      {R"({"count":"5"})",
       "json: cannot unmarshal string into Go struct field Record.count of type int64"},
      {R"({"flag":0})",
       "json: cannot unmarshal number into Go struct field Record.flag of type bool"},
      {R"({"tags":[]})",
       "json: cannot unmarshal array into Go struct field Record.tags of type map[string]string"},
      {R"({"tags":{"X-A":1}})",
       "json: cannot unmarshal number into Go struct field Record.tags.X-A of type string"},
      {R"({"user":"u"})",
       "json: cannot unmarshal string into Go struct field Record.user of type User"},
      {R"({"user":{"id":7}})",
       "json: cannot unmarshal number into Go struct field User.user.id of type string"},
      {"{\"count\":1" + std::string(100, '0') + "}",
       "json: cannot unmarshal number 1" + std::string(39, '0') +
           "... into Go struct field Record.count of type int64"},
  };
  for (const auto& c : cases) {
    Record r;
    Status s = Decode(c.in, r);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// The nested table has no type name, so its errors use the parent's name, Parent.user.id. A
// non-object for that field is described as "of type object".
TEST(DecodeObjectTest, UnnamedNestedRecordUsesParentName) {
  std::string id;
  Fields user;
  user.String("id", &id);
  Fields f("Parent");
  f.Object("user", std::move(user));
  Status s = DecodeObject(R"({"user":{"id":1}})", f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal number into Go struct field Parent.user.id of type string");
  s = DecodeObject(R"({"user":[]})", f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal array into Go struct field Parent.user of type object");
}

// The int64 limits decode exactly, and "-0" gives 0.
TEST(DecodeObjectTest, Int64Range) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    Record r;
    ASSERT_TRUE(Decode("{\"count\":" + c.in + "}", r).ok()) << c.in;
    EXPECT_EQ(r.count, c.want);
  }
}

TEST(DecodeObjectTest, StringsResolveEscapesAndReplaceInvalid) {
  struct Case {
    std::string in;  // JSON string token
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\xFF\x41\"",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"ok \xC3\xA9 \xF0\x9F\x98\x80\"", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Record r;
    ASSERT_TRUE(Decode("{\"name\":" + c.in + "}", r).ok()) << c.in;
    EXPECT_EQ(r.name, c.want) << c.in;
    // Map keys and values go through the same rules.
    Record m;
    ASSERT_TRUE(Decode("{\"tags\":{" + c.in + ":" + c.in + "}}", m).ok()) << c.in;
    ASSERT_EQ(m.tags.size(), 1u);
    EXPECT_EQ(m.tags.begin()->first, c.want);
    EXPECT_EQ(m.tags.begin()->second, c.want);
  }
}

// 5000 levels of nesting are accepted both in an ignored value and in a Raw value, which is stored
// whole. 10001 levels fail the decode with the depth message.
TEST(DecodeObjectTest, DeepNestingInIgnoredAndRawValues) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Record r;
  ASSERT_TRUE(Decode("{\"other\":" + deep + ",\"raw\":" + deep + ",\"name\":\"n\"}", r).ok());
  EXPECT_EQ(r.raw, deep);
  EXPECT_EQ(r.name, "n");

  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  Status s = Decode("{\"raw\":" + too_deep + "}", r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid character '[' exceeded max depth");
}

TEST(DecodeObjectTest, RawKeepsScalarsExactly) {
  for (std::string v : {"1.0e+2", "\"a\\u0041\"", "true", "-0", "{ }"}) {
    Record r;
    ASSERT_TRUE(Decode("{\"raw\": " + v + " }", r).ok()) << v;
    EXPECT_EQ(r.raw, v);
  }
}

}  // namespace
}  // namespace fl::json
