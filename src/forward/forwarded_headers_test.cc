/*
 * Tests which delivery headers are reserved, and compares the console's listed headers with what a
 * local HTTP server actually receives when BlockingForwarder sends the same delivery. Each case
 * builds Options and a delivery and compares ListedHeaders directly. It then forwards once and
 * compares the sorted header lines the server received.
 */
#include "forward/forwarded_headers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "forward/blocking_forwarder.h"
#include "tests/support/http_server.h"

namespace fl::forward {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ForwardedHeadersTest, ReservedNamesInAnyCase) {
  for (std::string_view name : {"host", "HOST", "Connection", "CONNECTION", "content-length"}) {
    EXPECT_TRUE(IsReservedHeader(name)) << name;
  }
  // Reserved means the whole name in any letter case, so X-Host is not reserved, nor is the empty
  // name.
  for (std::string_view name : {"X-Host", "Content-Type", "Keep-Alive", ""}) {
    EXPECT_FALSE(IsReservedHeader(name)) << name;
  }
}

// What the console lists beside what a real endpoint receives for the same
// delivery. Each case shows one of the ways the two differ on purpose.
TEST(ForwardedHeadersTest, ListedAndSentDifferInExactlyThreeWays) {
  test::HttpServer server(
      [](const test::HttpRequest&, test::HttpConn& c) { return c.Respond(200, ""); });
  // The Host line comes from the target in the options, never from the delivery, as the third
  // case's "elsewhere" shows.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string agent = "fernloop-cli/" FL_FORWARD_VERSION;
  struct Case {
    std::string what;
    HeaderMap delivery;
    HeaderMap extra;
    std::string body;
    HeaderMap listed;
    Pairs sent;  // every header line received, sorted
  };
  // Canonical names capitalise each dash-separated word and lower the rest, so
  // X-FernLoop-Session-ID is sent as X-Fernloop-Session-Id. In the second case the program's
  // X-FernLoop-Debug, written after the delivery's, gives "true". In the third, the delivery's
  // Host and Content-Length are reserved, and the real length of "body", 4, is sent.
  const Case cases[] = {
      {"names: listed as received or configured, sent canonical",
       {{"x-custom-thing", "1"}},
       {{"x-EXTRA", "2"}},
       "",
       {{"X-FernLoop-Debug", "true"},
        {"X-FernLoop-Request-ID", "r_1"},
        {"X-FernLoop-Session-ID", "s_1"},
        {"x-EXTRA", "2"},
        {"x-custom-thing", "1"}},
       {{"Content-Length", "0"},
        {"Host", host},
        {"User-Agent", agent},
        {"X-Custom-Thing", "1"},
        {"X-Extra", "2"},
        {"X-Fernloop-Debug", "true"},
        {"X-Fernloop-Request-Id", "r_1"},
        {"X-Fernloop-Session-Id", "s_1"}}},
      {"letter-case variants: listed apart, sent as one header with the program's value",
       {{"x-fernloop-debug", "false"}, {"accept", "a"}, {"Accept", "b"}},
       {},
       "",
       {{"Accept", "b"},
        {"X-FernLoop-Debug", "true"},
        {"X-FernLoop-Request-ID", "r_1"},
        {"X-FernLoop-Session-ID", "s_1"},
        {"accept", "a"},
        {"x-fernloop-debug", "false"}},
       // Which of accept and Accept is sent is not defined; here the later
       // in byte order, accept, gives the value.
       {{"Accept", "a"},
        {"Content-Length", "0"},
        {"Host", host},
        {"User-Agent", agent},
        {"X-Fernloop-Debug", "true"},
        {"X-Fernloop-Request-Id", "r_1"},
        {"X-Fernloop-Session-Id", "s_1"}}},
      {"the client's own headers: sent, never listed",
       {{"Host", "elsewhere"}, {"Content-Length", "99"}},
       {},
       "body",
       {{"X-FernLoop-Debug", "true"},
        {"X-FernLoop-Request-ID", "r_1"},
        {"X-FernLoop-Session-ID", "s_1"}},
       {{"Content-Length", "4"},
        {"Host", host},
        {"User-Agent", agent},
        {"X-Fernloop-Debug", "true"},
        {"X-Fernloop-Request-Id", "r_1"},
        {"X-Fernloop-Session-Id", "s_1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.timeout = 10s;
    o.session_id = "s_1";
    o.extra_headers = c.extra;
    wire::RelayRequest d;
    d.request_id = "r_1";
    d.method = "POST";
    d.path = "/";
    d.headers = c.delivery;
    d.body = c.body;
    EXPECT_EQ(ListedHeaders(o, d), c.listed);

    // Counting earlier requests lets each case check that exactly one new request arrived.
    const size_t before = server.requests().size();
    BlockingForwarder forwarder(o);
    ForwardResult r = forwarder.Forward(Context{}, d);
    // ASSERT here ends the whole test, not just this case; the failure text is read only when the
    // result is not ok.
    ASSERT_TRUE(r.ok()) << r.failure->Text();
    ASSERT_EQ(server.requests().size(), before + 1);
    Pairs got = server.requests().back().headers;
    // Sorting makes the comparison independent of the order in which the lines were received.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.sent);
  }
}

}  // namespace
}  // namespace fl::forward
