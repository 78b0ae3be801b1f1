/*
 * Checks ResolveReference against tables of base URL, reference and expected result, where nothing
 * means the redirect is refused. The rows run through ExpectResolved, which compares each result
 * with EXPECT_EQ and names the base and reference when one fails. The rows cover the examples of
 * RFC 3986, 5.4; absolute, scheme-relative, path-absolute and relative references; the rules for
 * query and fragment; escaping of blanks and bytes at or above 0x80; ports; and host validation.
 */
#include "http/reference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fl::http {
namespace {

// One row. base and ref are passed exactly as written, so a row can hold raw bytes such as a tab
// or bytes at or above 0x80 to check refusal and escaping.
struct ResolveCase {
  std::string base, ref;
  // std::nullopt marks rows where ResolveReference must refuse. Examples are 'mailto:x@y' (not
  // http or https), '//:80/x' (an empty host fails ValidHostName) and any control character in
  // either text, which is caught before parsing. Because optionals are compared whole, a refusal
  // row fails if a URL comes back, and a resolving row fails if nothing does.
  std::optional<std::string> want;
};

// EXPECT_EQ is non-fatal, so every row is checked even after one fails, and each failure is
// reported on its own.
void ExpectResolved(const std::vector<ResolveCase>& cases) {
  for (const auto& c : cases) {
    // The message carries base and ref because every row shares this one assertion line.
    EXPECT_EQ(ResolveReference(c.base, c.ref), c.want) << "base " << c.base << ", ref " << c.ref;
  }
}

// Redirects were resolved by libcurl's URL API (7.88, with URL encoding,
// blanks allowed and dot segments kept); these are its answers, which the
// resolver keeps.
TEST(ResolveReferenceTest, AsRedirectsWereFollowed) {
  ExpectResolved({
      // The examples of RFC 3986, 5.4, that the old resolver got right.
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
      {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "../", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../../", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
      {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
      {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
      // Absolute references: the scheme in lower case, the host as written, "/" for
      // an empty path.
      {"http://h/a/b", "https://other.example/x?y=1#z", "https://other.example/x?y=1#z"},
      {"http://h/a/b", "HTTP://Other.Example:8080/X", "http://Other.Example:8080/X"},
      {"http://h/a/b", "HtTpS://h2/p", "https://h2/p"},
      {"http://h/a/b", "http://h2", "http://h2/"},
      {"http://h/a/b", "http://h2?q=1", "http://h2/?q=1"},
      {"http://h/a/b", "http://h2#f", "http://h2/#f"},
      {"http://h/a/b", "http://u:p@h2/x", "http://u:p@h2/x"},
      {"http://h/a/b", "http://[::1]:81/x", "http://[::1]:81/x"},
      {"http://h/a/b", "http://h:80/x", "http://h:80/x"},
      {"http://h/a/b", "https://h:443/x", "https://h:443/x"},
      {"http://h/a/b", "HTTP://h2", "http://h2/"},
      {"http://h/a/b", "http://h2?", "http://h2/"},
      {"http://h/a/b", "http://h2/?#", "http://h2/"},
      // References to a scheme other than http and https, or without a host.
      {"http://a/b/c/d;p?q", "g:h", std::nullopt},
      {"http://a/b/c/d;p?q", "http:g", std::nullopt},
      {"http://h/a/b", "mailto:x@y", std::nullopt},
      {"http://h/a/b", "http:x", std::nullopt},
      {"http://h/a/b", "http:////x", std::nullopt},
      {"http://h/a/b", "https:x", std::nullopt},
      {"http://h/a/b", "h2://x", std::nullopt},
      {"http://h/a/b", "1http://x", std::nullopt},
      {"http://h/a/b", "+x:y", std::nullopt},
      {"http://h/a/b", "a+b.c-d:y", std::nullopt},
      {"http://h/a/b", "ws://h2/x", std::nullopt},
      {"http://h/a/b", "x:", std::nullopt},
      {"http://h/a/b", "//", std::nullopt},
      {"http://h/a/b", "//@/x", std::nullopt},
      {"http://h/a/b", "//u@/x", std::nullopt},
      {"http://h/a/b", "//:80/x", std::nullopt},
      // Scheme-relative references keep the base's scheme.
      {"http://h/a/b", "//h2", "http://h2/"},
      {"http://h/a/b", "//h2/x/y?q#f", "http://h2/x/y?q#f"},
      {"https://h:8443/a/b", "//h2:99/x", "https://h2:99/x"},
      {"http://h/a/b", "//u:p@h2/x", "http://u:p@h2/x"},
      {"http://h/a/b", "//[::1]/x", "http://[::1]/x"},
      {"http://h/a/b", "//h2/a b", "http://h2/a%20b"},
      {"http://h/a/b", "//h/x?y#z?w#v", "http://h/x?y#z?w#v"},
      {"HTTP://H:80/a/b", "//h2/x", "http://h2/x"},
      // Absolute paths keep the base's authority, user information and port
      // included, and drop its query.
      {"http://h/a/b", "/x", "http://h/x"},
      {"http://h/a/b", "/x?q=1#f", "http://h/x?q=1#f"},
      {"http://h/a/b", "/", "http://h/"},
      {"http://h:8080/a/b", "/x", "http://h:8080/x"},
      {"http://u:p@h/a/b", "/x", "http://u:p@h/x"},
      {"http://[::1]:8080/a/b", "/x", "http://[::1]:8080/x"},
      {"http://[fe80::1%25eth0]:8080/a/b", "/x", "http://[fe80::1%25eth0]:8080/x"},
      {"http://h/a/b?q=1", "/x", "http://h/x"},
      {"http://h?q=1", "/x", "http://h/x"},
      {"http://h", "/x", "http://h/x"},
      {"http://h/", "/x", "http://h/x"},
      {"http://h/a/b", "/x:y", "http://h/x:y"},
      {"http://h/a/b", "/?#", "http://h/"},
      {"http://h/a/b#f", "/x", "http://h/x"},
      {"HTTPS://H:443/a/b", "/x", "https://H:443/x"},
      // Relative paths replace the base's last segment; leading ".." stops at the root.
      {"http://h/a/b", "x", "http://h/a/x"},
      {"http://h/a/b/", "x", "http://h/a/b/x"},
      {"http://h", "x", "http://h/x"},
      {"http://h/", "x", "http://h/x"},
      {"http://h?q=1", "x", "http://h/x"},
      {"http://h/a/b", "./x", "http://h/a/x"},
      {"http://h/a/b", "../x", "http://h/x"},
      {"http://h/a/b", "../../x", "http://h/x"},
      {"http://h/a/b", "../../../../x", "http://h/x"},
      {"http://h/a/b/c/", "../x", "http://h/a/b/x"},
      {"http://h/a/b", "./../x", "http://h/x"},
      {"http://h/a/b", "../", "http://h/"},
      {"http://h/a/b", "./", "http://h/a/"},
      {"http://h:8080/a/b", "x", "http://h:8080/a/x"},
      {"http://u:p@h/a/b", "x", "http://u:p@h/a/x"},
      {"http://[::1]:8080/a/b", "x", "http://[::1]:8080/a/x"},
      {"http://h/a/b", "x:y", std::nullopt},
      {"http://h/a/b", "./x:y", "http://h/a/x:y"},
      {"http://h/a/b", "x?y/../z", "http://h/a/x?y/../z"},
      {"http://h/a/b", "x#y/../z", "http://h/a/x#y/../z"},
      {"HTTP://H/a/b", "x", "http://H/a/x"},
      {"http://h/a/b;p", "x", "http://h/a/x"},
      {"http://h/a//b", "x", "http://h/a//x"},
      {"http://h/a//b", "../x", "http://h/a/x"},
      {"http://h/a/b", "a//b", "http://h/a/a//b"},
      {"http://h/a/b", ".../x", "http://h/a/.../x"},
      {"http://h/a/b", "..x", "http://h/a/..x"},
      {"http://h/a/b", "x/", "http://h/a/x/"},
      {"http://h/a/b", "x/y:z", "http://h/a/x/y:z"},
      {"http://h/a/b#f", "x", "http://h/a/x"},
      {"http://h/a/b?a b", "x", "http://h/a/x"},
      {"http://h/a/b?a+b", "x", "http://h/a/x"},
      // Escaped dots are not dot segments; escapes and backslashes stay as written.
      {"http://h/a/b", "%2e%2e/x", "http://h/a/%2e%2e/x"},
      {"http://h/a/b", ".%2e/x", "http://h/a/.%2e/x"},
      {"http://h/a/b", "x/%2e%2e/y", "http://h/a/x/%2e%2e/y"},
      {"http://h/a/b", "/%2E/x", "http://h/%2E/x"},
      {"http://h/a/b", "\\x", "http://h/a/\\x"},
      {"http://h/a/b", "x\\y", "http://h/a/x\\y"},
      {"http://h/a/b", "\\\\h2\\x", "http://h/a/\\\\h2\\x"},
      {"http://h/a/b", "x%2Fy", "http://h/a/x%2Fy"},
      {"http://h/a/b", "http://h2/x%2fy", "http://h2/x%2fy"},
      {"http://h/a/b", "http://h2/x%", "http://h2/x%"},
      {"http://h/a/b", "x%20y", "http://h/a/x%20y"},
      {"http://h/a/b", "x%zz", "http://h/a/x%zz"},
      {"http://h/a/b", "x%", "http://h/a/x%"},
      {"http://h/a/b", "x\"y<z>{}|\\^`", "http://h/a/x\"y<z>{}|\\^`"},
      {"http://h/a/b", "?a=1&b=%2F+c", "http://h/a/b?a=1&b=%2F+c"},
      {"http://h/a/b", "x+y", "http://h/a/x+y"},
      // Query-only and fragment-only references; an empty query or fragment is dropped.
      {"http://h/a/b", "?q", "http://h/a/b?q"},
      {"http://h/a/b?old", "?q", "http://h/a/b?q"},
      {"http://h/a/b/", "?q", "http://h/a/b/?q"},
      {"http://h", "?q", "http://h/?q"},
      {"http://h/a/b", "?", "http://h/a/b"},
      {"http://h/a/b?old", "?", "http://h/a/b"},
      {"http://h", "#f", "http://h/#f"},
      {"http://h/a/b", "?x:y", "http://h/a/b?x:y"},
      {"http://h/a/b", "/x#f#g", "http://h/x#f#g"},
      {"http://h/a/b", "?q#f#g", "http://h/a/b?q#f#g"},
      {"http://h/a/b?q#f", "?r", "http://h/a/b?r"},
      {"http://h/a/b", "x?", "http://h/a/x"},
      {"http://h/a/b", "x#", "http://h/a/x"},
      {"http://h/a/b", "x?#", "http://h/a/x"},
      {"http://h/a/b", "x?q=%20#%20", "http://h/a/x?q=%20#%20"},
      {"http://h/a/b", "x?a%zzb", "http://h/a/x?a%zzb"},
      {"http://h/a/b", "x?a?b", "http://h/a/x?a?b"},
      {"http://h/a/b", "x?a#b#c", "http://h/a/x?a#b#c"},
      // Blanks and non-ASCII bytes are escaped, control characters refused.
      {"http://h/a/b", "x y", "http://h/a/x%20y"},
      {"http://h/a/b", "/x y", "http://h/x%20y"},
      {"http://h/a/b", " x", "http://h/a/%20x"},
      {"http://h/a/b", "x ", "http://h/a/x%20"},
      {"http://h/a/b",
       "caf\xC3"
       "\xA9"
       "",
       "http://h/a/caf%c3%a9"},
      {"http://h/a/b",
       "/caf\xC3"
       "\xA9"
       "?\xC3"
       "\xA9"
       "=\xC3"
       "\xA9"
       "#\xC3"
       "\xA9"
       "",
       "http://h/caf%c3%a9?%c3%a9=%c3%a9#%c3%a9"},
      {"http://h/a%20b/c", "d", "http://h/a%20b/d"},
      {"http://h/a b/c", "d", "http://h/a%20b/d"},
      {"http://h/a/b?\xC3"
       "\xA9"
       "",
       "?\xC3"
       "\xA9"
       "",
       "http://h/a/b?%c3%a9"},
      {"http://h/a/b",
       "x?\xC3"
       "\xA9"
       "#\xC3"
       "\xA9"
       "",
       "http://h/a/x?%c3%a9#%c3%a9"},
      {"http://h/a/b",
       "//h2/\xC3"
       "\xA9"
       "\x80"
       "",
       "http://h2/%c3%a9%80"},
      {"http://h/a/b",
       "\xFF"
       "",
       "http://h/a/%ff"},
      {"http://h/a/b",
       "x\x09"
       "y",
       std::nullopt},
      {"http://h/a/b",
       "x\x7F"
       "y",
       std::nullopt},
      {"http://h/a/b",
       "x\x01"
       "",
       std::nullopt},
      {"http://h/a/b",
       "?\x01"
       "",
       std::nullopt},
      {"http://h/a/b",
       "#\x01"
       "",
       std::nullopt},
      {"http://h/a/b",
       "http://h2/\x01"
       "",
       std::nullopt},
      // Ports: a plain number up to 65535; an empty one is left out.
      {"http://h:80/a/b", "x", "http://h:80/a/x"},
      {"https://h:443/a/b", "x", "https://h:443/a/x"},
      {"http://h:/a/b", "x", "http://h/a/x"},
      {"http://h/a/b", "//h:65535/x", "http://h:65535/x"},
      {"http://h/a/b", "//h:080/x", "http://h:80/x"},
      {"http://h/a/b", "//h:0/x", "http://h:0/x"},
      {"http://h/a/b", "//h:/x", "http://h/x"},
      {"http://h/a/b", "//h:80", "http://h:80/"},
      {"http://h/a/b", "//h:00000000080/x", "http://h:80/x"},
      {"http://h/a/b", "//h2:", "http://h2/"},
      {"http://h/a/b", "//[::1]:/x", "http://[::1]/x"},
      {"http://h/a/b", "//h2:0080", "http://h2:80/"},
      {"http://h/a/b", "//h:99999/x", std::nullopt},
      {"http://h/a/b", "//h:65536/x", std::nullopt},
      {"http://h/a/b", "//h:x/", std::nullopt},
      {"http://h/a/b", "//h:+80/x", std::nullopt},
      {"http://h/a/b", "//h:-1/x", std::nullopt},
      {"http://h/a/b", "//h: 80/x", std::nullopt},
      // Hosts and user information as written; malformed ones are refused.
      {"http://h/a/b",
       "//h\xC3"
       "\xA9"
       "/x",
       "http://h\xC3"
       "\xA9"
       "/x"},
      {"http://h/a/b",
       "//h\xC3"
       "\xA9"
       ":80/x",
       "http://h\xC3"
       "\xA9"
       ":80/x"},
      {"http://h/a/b", "//h_1/x", "http://h_1/x"},
      {"http://h/a/b", "//h.:80/x", "http://h.:80/x"},
      {"http://h/a/b", "//HOST/x", "http://HOST/x"},
      {"http://h/a/b", "//h|x/y", "http://h|x/y"},
      {"http://h/a/b", "//h~x/y", "http://h~x/y"},
      {"http://h/a/b", "//1.2.3.4/x", "http://1.2.3.4/x"},
      {"http://h/a/b", "//[::ffff:1.2.3.4]/x", "http://[::ffff:1.2.3.4]/x"},
      {"http://h/a/b", "//[::1]:80/x", "http://[::1]:80/x"},
      {"http://h/a/b", "//[fe80::1%25eth0]/x", "http://[fe80::1%25eth0]/x"},
      {"http://h/a/b", "//u@h/x", "http://u@h/x"},
      {"http://h/a/b", "//@h/x", "http://@h/x"},
      {"http://h/a/b", "//u:@h/x", "http://u:@h/x"},
      {"http://h/a/b", "//:p@h/x", "http://:p@h/x"},
      {"http://h/a/b", "//u%40x:p%3A@h/x", "http://u%40x:p%3A@h/x"},
      {"http://h/a/b", "//u v@h/x", "http://u v@h/x"},
      {"http://h/a/b",
       "//u\xC3"
       "\xA9"
       "@h/x",
       "http://u\xC3"
       "\xA9"
       "@h/x"},
      {"http://h/a/b", "//u%zz@h/x", "http://u%zz@h/x"},
      {"http://h/a/b", "//h?x", "http://h/?x"},
      {"http://h/a/b", "//h#x", "http://h/#x"},
      {"http://h/a/b", "//a b/x", std::nullopt},
      {"http://h/a/b", "//[::1/x", std::nullopt},
      {"http://h/a/b", "//[::1]x/", std::nullopt},
      {"http://h/a/b", "//[v1.x]/x", std::nullopt},
      {"http://h/a/b", "//h%20/x", std::nullopt},
      {"http://h/a/b", "//u:p@q@h/x", std::nullopt},
      {"http://h/a/b", "//h\\x", std::nullopt},
      {"http://h/a/b", "//h!/x", std::nullopt},
      {"http://h/a/b", "//[:::1]/x", std::nullopt},
      {"http://h/a/b",
       "//h\x01"
       "/x",
       std::nullopt},
      {"http://h/a/b",
       "//u\x01"
       "@h/x",
       std::nullopt},
  });
}

// Where the old answers were wrong, RFC 3986 is followed.
TEST(ResolveReferenceTest, FollowsTheRfcWhereTheOldAnswerWasWrong) {
  ExpectResolved({
      // A fragment-only or empty reference is the base itself, path and query
      // kept (they were cut back to the last "/": "#f" on http://h/a/b?q gave
      // http://h/a/#f).
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://h/a/b", "#f", "http://h/a/b#f"},
      {"http://h/a/b?q", "#f", "http://h/a/b?q#f"},
      {"http://h/a/b?q#old", "#f", "http://h/a/b?q#f"},
      {"http://h/a/b", "#", "http://h/a/b"},
      {"http://h/a/b", "", "http://h/a/b"},
      {"http://h/a/b?q", "", "http://h/a/b?q"},
      {"http://h/a/b?q#f", "", "http://h/a/b?q"},
      {"http://h/a/b", "#x:y", "http://h/a/b#x:y"},
      {"http://h/a/b", "#f g", "http://h/a/b#f%20g"},
      {"http://h/a/b", "#c d", "http://h/a/b#c%20d"},
      {"http://h/a/b?a b", "#f", "http://h/a/b?a%20b#f"},
      // The base's fragment is never carried over (http://h/a/b#old with "?q" gave
      // http://h/a/b#old?q).
      {"http://h/a/b#old", "?q", "http://h/a/b?q"},
      {"http://h/a#b/c", "x", "http://h/x"},
      {"http://h/a/b#f", "#g", "http://h/a/b#g"},
      {"http://h/a/b#f", "", "http://h/a/b"},
      // Dot segments are removed wherever they are, in the base too (only leading
      // "./" and "../" of a relative path were: "g/../h" stayed as it was).
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://h/a/b", "http://h2/a/../b/./c", "http://h2/b/c"},
      {"http://h/a/b", "//h2/a/../b", "http://h2/b"},
      {"http://h/a/b", "/x/../y", "http://h/y"},
      {"http://h/a/b", "/x/./y/", "http://h/x/y/"},
      {"http://h/a/b", "/../x", "http://h/x"},
      {"http://h/a/b", "x/../y", "http://h/a/y"},
      {"http://h/a/b", "x/./y", "http://h/a/x/y"},
      {"http://h/a/b", ".././x", "http://h/x"},
      {"http://h/a/b", "..", "http://h/"},
      {"http://h/a/b", ".", "http://h/a/"},
      {"http://h/a/b", "x/..", "http://h/a/"},
      {"http://h/a/b", "x/.", "http://h/a/x/"},
      {"http://h/a/b", "../a/../b", "http://h/b"},
      {"http://h/a/../b/c", "x", "http://h/b/x"},
      {"http://h/a/./b/c", "../x", "http://h/a/x"},
      {"http://h/../a", "x", "http://h/x"},
      {"http://h/a/b", "https://h2/a/./b/../../c", "https://h2/c"},
      {"http://h/a/b", "//h2/../x", "http://h2/x"},
      {"http://h//", "x", "http://h//x"},
      // A blank is %20 in the query and fragment as in the path (it was "+" in
      // the query, where it cannot be told from a plus sign).
      {"http://h/a/b", "http://h2/a b?c d#e f", "http://h2/a%20b?c%20d#e%20f"},
      {"http://h/a/b", "x y?q r#f g", "http://h/a/x%20y?q%20r#f%20g"},
      {"http://h/a/b", "?q r", "http://h/a/b?q%20r"},
      {"http://h/a/b",
       "http://h2/caf\xC3"
       "\xA9"
       " x?q r",
       "http://h2/caf%c3%a9%20x?q%20r"},
      {"http://h/a/b", "x?y y+z", "http://h/a/x?y%20y+z"},
      {"http://h/a/b", "?y=1 2", "http://h/a/b?y=1%202"},
      {"http://h/a/b", "x?a b c", "http://h/a/x?a%20b%20c"},
      {"http://h/a/b", "x y?a b#c d", "http://h/a/x%20y?a%20b#c%20d"},
      {"http://h/a/b", "http://h2/x y?a b#c d", "http://h2/x%20y?a%20b#c%20d"},
      {"http://h/a/b", "//h2/x y?a b#c d", "http://h2/x%20y?a%20b#c%20d"},
      {"http://h/a/b", "/x y?a b#c d", "http://h/x%20y?a%20b#c%20d"},
      {"http://h/a/b", "?a b#c d", "http://h/a/b?a%20b#c%20d"},
      {"http://h/a/b",
       "x\xC3"
       "\xA9"
       "?\xC3"
       "\xA9"
       "#\xC3"
       "\xA9"
       " \xC3"
       "\xA9"
       "",
       "http://h/a/x%c3%a9?%c3%a9#%c3%a9%20%c3%a9"},
      {"http://h/a/b",
       "http://h2/x\xC3"
       "\xA9"
       "?\xC3"
       "\xA9"
       "#\xC3"
       "\xA9"
       " \xC3"
       "\xA9"
       "",
       "http://h2/x%c3%a9?%c3%a9#%c3%a9%20%c3%a9"},
      // Only http and https URLs with a host are followed ("http:/x" and "///x"
      // took x for the host; ftp: and file: URLs were passed on).
      {"http://h/a/b", "ftp://h2/x", std::nullopt},
      {"http://h/a/b", "http:/x", std::nullopt},
      {"http://h/a/b", "///x", std::nullopt},
      {"http://h/a/b", "http:///x", std::nullopt},
      {"http://h/a/b", "HTTP:/x", std::nullopt},
      {"http://h/a/b", "file:///x", std::nullopt},
      {"http://h/a/b", ":foo", std::nullopt},
      {"http://h/a/b", ":", std::nullopt},
      // Hosts stay as written (they were rewritten: 127.1 to 127.0.0.1, [0:0::1] to
      // [::1], H%41 to HA), so a redirect to the same host is seen as one.
      {"http://h/a/b", "//[0:0::1]/x", "http://[0:0::1]/x"},
      {"http://h/a/b", "//[fe80::1%eth0]/x", "http://[fe80::1%eth0]/x"},
      {"http://h/a/b", "//127.1/x", "http://127.1/x"},
      {"http://h/a/b", "//0x7f.1/x", "http://0x7f.1/x"},
      {"http://h/a/b", "//H%41/x", "http://H%41/x"},
      {"http://h/a/b", "//[1:0:0:1:0:0:0:1]/x", "http://[1:0:0:1:0:0:0:1]/x"},
      {"http://h/a/b", "//[::1%2]/x", "http://[::1%2]/x"},
      {"http://h/a/b", "//h%zz/x", std::nullopt},
      {"http://h/a/b", "//h%/x", std::nullopt},
  });
}

}  // namespace
}  // namespace fl::http
