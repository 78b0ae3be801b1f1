/*
 * Checks EditedDelivery against one stored POST delivery and the unmasked headers the page listed.
 * One test traces every field through a full edit. One table covers when a masked value is swapped
 * back, and another pins the exact page message for each input that cannot be sent. Table cases
 * start from Edit() and override only the fields under test.
 */
#include "inspect/edited_delivery.h"

#include <gtest/gtest.h>

namespace fl::inspect {
namespace {

// The names are lower case, yet the edit's "Authorization" and "authorization" both match them, so
// the lookup ignores letter case.
const std::vector<std::string> kSensitive = {"authorization", "cookie"};

// request_id, endpoint_url and timeout_ms are not part of an edit; the first test checks that they
// pass through unchanged.
wire::RelayRequest Stored() {
  wire::RelayRequest d;
  d.request_id = "r_1";
  d.endpoint_url = "http://127.0.0.1:9000/";
  d.method = "POST";
  d.path = "/orders";
  d.query = {{"page", "2"}};
  d.headers = {{"Authorization", "Bearer s3cr3t"}, {"X-Trace", "t-1"}};
  d.body = "{}";
  d.timeout_ms = 5000;
  return d;
}

// The headers the page was shown, unmasked: the delivery's and the program's.
const HeaderMap kListed = {
    {"Authorization", "Bearer s3cr3t"}, {"X-Trace", "t-1"}, {"X-FernLoop-Debug", "true"}};

// Every field differs from Stored(). The query needs "+" and a %-escape decoded, Authorization
// stays masked, X-Trace changes and X-New is added with an empty value.
EditRequest Edit() {
  EditRequest e;
  e.request_id = "r_1";
  e.method = "PUT";
  e.target = "/orders/7?b=x+y&a=%2F";
  e.headers = {{"Authorization", "[REDACTED]"}, {"X-Trace", "t-2"}, {"X-New", ""}};
  e.body = "edited\n";
  return e;
}

TEST(EditedDeliveryTest, AppliesTheEditsAndPutsBackUnchangedMaskedValues) {
  auto d = EditedDelivery(Stored(), kListed, Edit(), kSensitive);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->request_id, "r_1");
  EXPECT_EQ(d->endpoint_url, "http://127.0.0.1:9000/");
  EXPECT_EQ(d->method, "PUT");
  EXPECT_EQ(d->path, "/orders/7");
  // The target "/orders/7?b=x+y&a=%2F" splits at "?", with "+" decoded to a space and "%2F" to
  // "/". The stored page=2 is gone, so the edited query replaces the stored one rather than
  // merging with it.
  EXPECT_EQ(d->query, (HeaderMap{{"a", "/"}, {"b", "x y"}}));
  // The third listed header is left out of the edit and is not sent: listed values only stand in
  // for masked ones.
  EXPECT_EQ(d->headers,
            (HeaderMap{{"Authorization", "Bearer s3cr3t"}, {"X-New", ""}, {"X-Trace", "t-2"}}));
  EXPECT_EQ(d->body, "edited\n");
  EXPECT_EQ(d->timeout_ms, 5000);
}

TEST(EditedDeliveryTest, MaskedValuesAreSubstitutedOnlyWhenUnchanged) {
  struct Case {
    const char* name;
    HeaderMap headers;
    HeaderMap sent;
  };
  // The second case keeps the edit's spelling of the name while the value comes from the listed
  // "Authorization". The third shows that leaving a stored header out of the edit removes it.
  const Case cases[] = {
      {"changed by the user",
       {{"Authorization", "Bearer mine"}},
       {{"Authorization", "Bearer mine"}}},
      {"name in another case",
       {{"authorization", "[REDACTED]"}},
       {{"authorization", "Bearer s3cr3t"}}},
      {"removed", {}, {}},
      // Not a masked name: the placeholder is what the user wants to send.
      {"placeholder in another header", {{"X-Trace", "[REDACTED]"}}, {{"X-Trace", "[REDACTED]"}}},
  };
  for (const auto& c : cases) {
    EditRequest e = Edit();
    // Only the headers vary; method PUT and the valid target from Edit() keep the call from
    // failing for another reason.
    e.headers = c.headers;
    auto d = EditedDelivery(Stored(), kListed, e, kSensitive);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->headers, c.sent) << c.name;
  }
}

TEST(EditedDeliveryTest, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    HeaderMap headers;
    std::string error;
  };
  // Method, header name and target are quoted with control characters written as escapes, so the
  // CR LF in "GET\r\nX: 1" appears as \r\n on one line. A bad header value only names its header,
  // and line breaks get a message of their own, apart from NUL and other control characters.
  const Case cases[] = {
      {"method with a blank",
       "GE T",
       "/",
       {},
       R"(invalid method "GE T": a method is an HTTP token)"},
      {"empty method", "", "/", {}, R"(invalid method "": a method is an HTTP token)"},
      {"method with a line break",
       "GET\r\nX: 1",
       "/",
       {},
       R"(invalid method "GET\r\nX: 1": a method is an HTTP token)"},
      {"header value with a line feed",
       "POST",
       "/",
       {{"X-Note", "a\nInjected: 1"}},
       "invalid value of header X-Note: it holds a line break"},
      {"header value with a carriage return",
       "POST",
       "/",
       {{"X-Note", "a\rb"}},
       "invalid value of header X-Note: it holds a line break"},
      {"header value with a NUL",
       "POST",
       "/",
       {{"X-Note", std::string("a\0b", 3)}},
       "invalid value of header X-Note: it holds a control character"},
      {"header name with a colon",
       "POST",
       "/",
       {{"X-A:b", "1"}},
       R"(invalid header name "X-A:b": a header name is an HTTP token)"},
      {"header name with a line break",
       "POST",
       "/",
       {{"X\nY", "1"}},
       R"(invalid header name "X\nY": a header name is an HTTP token)"},
      {"target without slash",
       "POST",
       "orders",
       {},
       R"(invalid target "orders": it must start with "/")"},
      {"target with a line break",
       "POST",
       "/a\nb",
       {},
       R"(invalid target "/a\nb": it holds a control character)"},
      {"bad escape in the query",
       "POST",
       "/a?x=%zz",
       {},
       R"(invalid target "/a?x=%zz": a bad %-escape in the query)"},
      {"masked value with nothing stored",
       "POST",
       "/",
       {{"Cookie", "[REDACTED]"}},
       "header Cookie has no stored value to send in place of [REDACTED]"},
  };
  // Each case has a single fault, so its message shows which check caught it. The last case relies
  // on Cookie being sensitive yet absent from kListed.
  for (const auto& c : cases) {
    EditRequest e = Edit();
    e.method = c.method;
    e.target = c.target;
    e.headers = c.headers;
    auto d = EditedDelivery(Stored(), kListed, e, kSensitive);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace fl::inspect
