/*
 * Tests header redaction and the Unicode lower-casing it relies on. RedactHeaders returns a copy
 * of the headers in which each header whose name matches a list entry has its value replaced by
 * "[REDACTED]". Both the name and the entry are lower-cased and compared whole, and the name keeps
 * its own spelling. IsSensitive makes the same comparison for one name, and ToLower supplies the
 * lower-casing, turning each invalid byte into U+FFFD.
 */
#include "console/redact.h"

#include <gtest/gtest.h>

#include "console/unicode.h"

namespace fl::console {
namespace {

using List = std::vector<std::string>;

// Every case runs on the same input. Entries are compared whole after lower-casing, so the prefix
// "auth" and the padded " authorization" match nothing, and "cookie" in "both" names an absent
// header and adds nothing.
TEST(RedactTest, Table) {
  const HeaderMap in = {{"Authorization", "abc"}, {"X-Other", "1"}};
  struct Case {
    const char* name;
    List sensitive;
    HeaderMap want;
  };
  const Case cases[] = {
      {"lower", {"authorization"}, {{"Authorization", "[REDACTED]"}, {"X-Other", "1"}}},
      {"upper", {"AUTHORIZATION"}, {{"Authorization", "[REDACTED]"}, {"X-Other", "1"}}},
      {"prefix", {"auth"}, in},
      {"empty list", {}, in},
      {"padded", {" authorization"}, in},
      {"both",
       {"x-other", "cookie", "Authorization"},
       {{"Authorization", "[REDACTED]"}, {"X-Other", "[REDACTED]"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactHeaders(in, c.sensitive), c.want) << c.name;
  }
  // The input is never changed.
  EXPECT_EQ(in, (HeaderMap{{"Authorization", "abc"}, {"X-Other", "1"}}));
}

// Set-Cookie2 keeps its value because set-cookie matches only the whole name, and each redacted
// name keeps its received spelling, such as AUTHORIZATION.
TEST(RedactTest, DefaultListKeepsNamesAsTheyCame) {
  const List defaults = {"authorization", "cookie", "set-cookie"};
  const HeaderMap in = {{"AUTHORIZATION", "Bearer t"},
                        {"cookie", "a=b"},
                        {"Set-Cookie", "s=1"},
                        {"Set-Cookie2", "s=2"},
                        {"Content-Type", "application/json"}};
  EXPECT_EQ(RedactHeaders(in, defaults), (HeaderMap{{"AUTHORIZATION", "[REDACTED]"},
                                                    {"Content-Type", "application/json"},
                                                    {"Set-Cookie", "[REDACTED]"},
                                                    {"Set-Cookie2", "s=2"},
                                                    {"cookie", "[REDACTED]"}}));
}

TEST(RedactTest, EmptyMapGivesEmptyMap) {
  EXPECT_TRUE(RedactHeaders({}, {"cookie"}).empty());
}

// The name and each list entry are both lower-cased before comparing, so an upper-case entry still
// matches. İ lowers to two code points and so never equals a plain i, and ß stays ß, so it does
// not match ss.
TEST(RedactTest, IsSensitiveUsesFullUnicodeLowerCasing) {
  struct Case {
    std::string name;
    List list;
    bool want;
  };
  // An empty name matches an empty entry, yet an empty list matches nothing at all.
  const Case cases[] = {
      {"X-Schlüssel", {"x-SCHLÜSSEL"}, true},  // Latin-1
      {"X-ŁÓDŹ", {"x-łódź"}, true},            // Latin Extended-A
      {"X-ǄǅǆƁ", {"x-ǆǆǆɓ"}, true},            // Latin Extended-B
      {"Χ-ΚΛΕΙΔΙ", {"χ-κλειδι"}, true},        // Greek
      {"X-ΣΊΣ", {"x-σίσ"}, true},              // no final-sigma rule
      {"X-КЛЮЧ-Ё", {"x-ключ-ё"}, true},        // Cyrillic
      {"X-ԱԲԳ", {"x-աբգ"}, true},              // Armenian
      {"X-İD",
       {"x-i\xcc\x87"
        "d"},
       true},  // U+0130 lowers to i + U+0307
      {"X-İD", {"x-id"}, false},
      {"X-K", {"x-\xe2\x84\xaa"}, true},  // KELVIN SIGN lowers to k
      {"X-Ⓐ", {"x-ⓐ"}, true},             // circled letters
      {"X-Ａ", {"x-ａ"}, true},           // full-width
      {"X-𐐀", {"x-𐐨"}, true},             // Deseret, outside the BMP
      {"X-ß", {"X-SS"}, false},           // lower-casing, not folding
      {"cookie", {"cookies"}, false},
      {"", {""}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSensitive(c.name, c.list), c.want) << c.name;
  }
}

TEST(UnicodeTest, ToLower) {
  EXPECT_EQ(ToLower("Content-TYPE_09"), "content-type_09");
  EXPECT_EQ(ToLower("ÀÉÎÕÜÝÞ"), "àéîõüýþ");
  EXPECT_EQ(ToLower("×÷ÿ"), "×÷ÿ");  // no case
  EXPECT_EQ(ToLower("ĀĂĄĲĹŁŃŊŸŹŽ"), "āăąĳĺłńŋÿźž");
  EXPECT_EQ(ToLower("ƁƆǅǍȀȺ"), "ɓɔǆǎȁⱥ");
  EXPECT_EQ(ToLower("ΆΑΩϴ"), "άαωθ");
  EXPECT_EQ(ToLower("ЀЯѠӀ"), "ѐяѡӏ");
  EXPECT_EQ(ToLower("ԱՖ"), "աֆ");
  EXPECT_EQ(ToLower("İ"), "i\xcc\x87");
  // Each invalid byte becomes U+FFFD once anything is non-ASCII.
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
  // A cut-off sequence is not one error: each of its two bytes gets its own replacement, and the
  // three bytes of a surrogate give three.
  EXPECT_EQ(ToLower("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToLower("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(ToLower("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
}

}  // namespace
}  // namespace fl::console
