/*
 * Checks URL parsing and masking from the outside: the error text for malformed input, the parts a
 * well-formed URL splits into, and that only a password gets masked.
 */
#include "forward/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fl::forward {
namespace {

// Each failure message quotes the input, with control characters shown escaped.
TEST(ParseURLTest, ErrorsNameTheText) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
           {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
           {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
           {":foo", "parse \":foo\": missing protocol scheme"},
           {"http://a\r\n/",
            "parse \"http://a\\r\\n/\": net/url: invalid control character in URL"},
           {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
       }) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(ParseURLTest, Parts) {
  // One URL combines an upper-case scheme, a bracketed IPv6 host with port, escaped path and
  // fragment, and a raw query.
  auto u = ParseURL("HTTPS://user:pw@[fe80::1]:8080/a%20b?x=1&y#f%20g");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "[fe80::1]:8080");
  EXPECT_EQ(u->Hostname(), "fe80::1");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->fragment, "f g");
  // With no "//" after the colon, "localhost" becomes the scheme and "3000" the opaque part, so
  // there is no host name.
  auto opaque = ParseURL("localhost:3000");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "3000");
  EXPECT_EQ(opaque->Hostname(), "");
  EXPECT_FALSE(ParseEndpointURL("").has_value());
  EXPECT_FALSE(ParseEndpointURL("/just/a/path").has_value());
}

TEST(StripPasswordTest, MasksOnlyThePassword) {
  // The "a:b@c" in the query stays; only the userinfo password is replaced.
  EXPECT_EQ(StripPassword("http://u:secret@h:1/p?q=a:b@c"), "http://u:***@h:1/p?q=a:b@c");
  EXPECT_EQ(StripPassword("http://u@h/p"), "http://u@h/p");
  EXPECT_EQ(StripPassword("/relative"), "/relative");
}

}  // namespace
}  // namespace fl::forward
