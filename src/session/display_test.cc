/*
 * Checks the exact text of the console blocks with colour off, through a Fixture that turns a
 * RelayRequest into a Delivery and appends each rendered block to out. The Delivery holds a shared
 * copy of the request, plus the target URL and listed headers computed from the forward options.
 * The cases cover a delivery with every optional field, an empty one, a response with an unknown
 * status, each kind of error block, body preview cutting and JSON indentation, reason phrases, and
 * how forwarded headers merge.
 */
#include "session/display.h"

#include "forward/forwarded_headers.h"
#include "forward/target.h"

#include <gtest/gtest.h>

#include <memory>

namespace fl::session {
namespace {

// Renders blocks as the console view writes them, without colour.
struct Fixture {
  // Default forward options, local port 3000 and session s_1, which feed the target URL and
  // session header of every rendered delivery.
  Fixture() {
    fwd.host = "127.0.0.1";
    fwd.port = 3000;
    fwd.session_id = "s_1";
  }
  // The request is copied into a shared_ptr, and the target and headers are computed from fwd at
  // call time, so a test may change fwd before rendering.
  Delivery Of(const wire::RelayRequest& d) const {
    return Delivery{std::make_shared<wire::RelayRequest>(d), forward::TargetURL(fwd, d),
                    forward::ListedHeaders(fwd, d)};
  }
  void Request(const SensitiveList& sensitive, const wire::RelayRequest& d) {
    out += RenderRequest(false, Of(d), sensitive).str();
  }
  void Response(const forward::ForwardResult& r, const SensitiveList& sensitive) {
    out += RenderResponse(false, r, sensitive).str();
  }
  void Failure(const forward::ForwardResult& r, const wire::RelayRequest& d) {
    out += RenderError(false, Of(d), r).str();
  }
  forward::Options fwd;
  std::string out;
};

TEST(DisplayTest, RequestBlockWithEverything) {
  Fixture f;
  wire::RelayRequest d;
  d.request_id = "r_1";
  d.method = "POST";
  d.endpoint_url = "HTTP://127.0.0.1:9000/old?a=1#frag";
  d.path = "/hooks";
  d.query = {{"b", "2"}};
  d.timeout_ms = 5000;
  d.created_at = "2026-01-01T00:00:00Z";
  // Mixed-case names check the listing order: names starting with upper case sort before
  // lower-case ones (byte order). Host is not in the forwarded set, while the program's own three
  // headers are added.
  d.headers = {{"accept", "*/*"},
               {"Authorization", "Bearer x"},
               {"Host", "h"},
               {"Content-Type", "application/json"}};
  d.body = R"({"a":1,"b":[]})";
  // The lower-case entry "authorization" still masks the header sent as "Authorization".
  f.Request({"authorization", "cookie", "set-cookie"}, d);
  EXPECT_EQ(f.out,
            "\n"
            "Received Delivery Attempt\n"
            "───────────────────\n"
            "  Request ID:    r_1\n"
            "  Method:        POST\n"
            "  Endpoint URL:  HTTP://127.0.0.1:9000/old?a=1#frag\n"
            "  Endpoint Path: /hooks?b=2\n"
            "  Request Target: http://127.0.0.1:9000/hooks?b=2\n"
            "  Timeout:       5000ms\n"
            "  Created At:    2026-01-01T00:00:00Z\n"
            "  Forwarded Headers:\n"
            "    Authorization: [REDACTED]\n"
            "    Content-Type: application/json\n"
            "    X-FernLoop-Debug: true\n"
            "    X-FernLoop-Request-ID: r_1\n"
            "    X-FernLoop-Session-ID: s_1\n"
            "    accept: */*\n"
            "  Request Body:\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": []\n"
            "    }\n"
            "\n");
}

TEST(DisplayTest, EmptyDeliveryListsProgramHeadersAndNoBody) {
  Fixture f;
  // An all-default request still renders the path "/", the default target and the program's own
  // headers, with empty values left blank after their keys.
  f.Request({}, wire::RelayRequest{});
  EXPECT_EQ(f.out,
            "\n"
            "Received Delivery Attempt\n"
            "───────────────────\n"
            "  Request ID:    \n"
            "  Method:        \n"
            "  Endpoint Path: /\n"
            "  Request Target: http://127.0.0.1:3000/\n"
            "  Forwarded Headers:\n"
            "    X-FernLoop-Debug: true\n"
            "    X-FernLoop-Request-ID: \n"
            "    X-FernLoop-Session-ID: s_1\n"
            "  Request Body:\n"
            "    -\n"
            "\n");
}

TEST(DisplayTest, ResponseBlock) {
  Fixture f;
  forward::ForwardResult r;
  // 299 has no reason phrase, so "Unknown" is shown; the result has no headers, so the header
  // listing is a single dash.
  r.status = 299;
  r.duration_ms = 12;
  // The body ends in a newline, so the listing ends with an indent-only line, and the "\r" stays
  // in the first line's text.
  r.body = "line1\r\nline2\n";
  f.Response(r, {"set-cookie"});
  EXPECT_EQ(f.out,
            "Endpoint Response\n"
            "───────────────────\n"
            "  Status:        299 Unknown\n"
            "  Duration:      12ms\n"
            "  Response Headers:\n"
            "    -\n"
            "  Response Body:\n"
            "    line1\r\n"
            "    line2\n"
            "    \n"
            "\n");
}

TEST(DisplayTest, ErrorBlockHintsOnlyForRefusal) {
  using forward::FailureCode;
  // Pairs each failure with the Error text it should render: the code alone when the detail is
  // empty, otherwise code, colon and detail.
  const std::pair<forward::Failure, std::string> cases[] = {
      {{FailureCode::kConnectionRefused, ""}, "CONNECTION_REFUSED"},
      {{FailureCode::kLocalTimeout, ""}, "LOCAL_TIMEOUT"},
      // A cause that reads like a refusal is still a network error.
      {{FailureCode::kNetworkError, "CONNECTION_REFUSED"}, "NETWORK_ERROR: CONNECTION_REFUSED"},
      {{FailureCode::kBuildRequestError, "net/http: invalid method \"GE T\""},
       "BUILD_REQUEST_ERROR: net/http: invalid method \"GE T\""},
  };
  for (const auto& [failure, error] : cases) {
    Fixture f;
    wire::RelayRequest d;
    d.request_id = "r_2";
    d.method = "GET";
    d.path = "/x";
    forward::ForwardResult r;
    r.failure = failure;
    r.duration_ms = 3;
    f.Failure(r, d);
    std::string expected =
        "Forward Error\n"
        "───────────────────\n"
        "  Request ID:    r_2\n"
        "  Method:        GET\n"
        "  Endpoint Path: /x\n"
        "  Request Target: http://127.0.0.1:3000/x\n"
        "  Error:         " +
        error +
        "\n"
        "  Duration:      3ms\n";
    // Only the refusal code adds the hint, not a detail that reads the same.
    if (error == "CONNECTION_REFUSED") {
      expected +=
          "  Hint: the request target refused the connection.\n"
          "        Check the Endpoint URL and confirm that its HTTP service is listening.\n";
    }
    expected += "\n";
    EXPECT_EQ(f.out, expected);
  }
}

TEST(DisplayTest, BodyPreview) {
  // A JSON object of 10,000 bytes is shown raw: its first 8192 bytes are no
  // longer valid JSON.
  std::string big = "{\"k\":\"" + std::string(10000 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 10000u);
  auto [preview, cut] = FormatBodyPreview(big);
  EXPECT_TRUE(cut);
  EXPECT_EQ(preview, big.substr(0, 8192));

  // Valid JSON under the limit is re-indented, and number text and escapes are kept as written.
  // The leading space is dropped, but the trailing " \n" is kept.
  auto [exact, cut2] = FormatBodyPreview(" [1.0e+2, \"\\u003c\"] \n");
  EXPECT_FALSE(cut2);
  EXPECT_EQ(exact, "[\n  1.0e+2,\n  \"\\u003c\"\n] \n");

  console::Block b(false);
  AppendBody(b, "Request Body", big);
  // The note gives the original size, 10000, not the 8192 bytes shown.
  EXPECT_NE(b.str().find("\n    ... truncated, total 10000 bytes\n"), std::string::npos);
}

TEST(DisplayTest, StatusText) {
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
}

TEST(DisplayTest, ForwardedHeadersKeepCaseAndExtrasWin) {
  Fixture f;
  // An extra header overrides the program's own header of the same name, so the debug header
  // becomes "no".
  f.fwd.extra_headers = {{"X-FernLoop-Debug", "no"}, {"X-Extra", "1"}};
  wire::RelayRequest d;
  d.request_id = "r";
  // Incoming names are matched with their exact case, so the lower-case debug header survives
  // beside the extra one; content-length is not forwarded.
  d.headers = {{"x-fernloop-debug", "false"}, {"content-length", "3"}};
  HeaderMap h = forward::ListedHeaders(f.fwd, d);
  EXPECT_EQ(h, (HeaderMap{{"X-Extra", "1"},
                          {"X-FernLoop-Debug", "no"},
                          {"X-FernLoop-Request-ID", "r"},
                          {"X-FernLoop-Session-ID", "s_1"},
                          {"x-fernloop-debug", "false"}}));
  // The path is kept as given, space included, while the query is sorted by name and form-encoded,
  // so "x y" becomes "x+y".
  EXPECT_EQ(FormatPathWithQuery("/a b", {{"z", "1"}, {"a", "x y"}}), "/a b?a=x+y&z=1");
}

}  // namespace
}  // namespace fl::session
