/*
 * Checks route parsing, matching and the effect of routes on target URLs. Parsed builds a route
 * list the way repeated --route options would, each value checked against those before it; the
 * tables then test parse errors, the longest-prefix match at segment boundaries, and how TargetURL
 * combines a route with the endpoint URL, query, path prefix and escaping.
 */
#include "forward/route.h"

#include <gtest/gtest.h>

#include <optional>

#include "forward/target.h"

namespace fl::forward {
namespace {

// Each value is checked against the routes accepted so far, and a failure is reported through
// EXPECT, not thrown, so later values are still parsed.
Routes Parsed(const std::vector<std::string>& values) {
  Routes routes;
  for (const std::string& v : values) {
    auto r = ParseRoute(v, routes);
    EXPECT_TRUE(r.ok()) << v << ": " << r.error().message();
    if (r) routes.push_back(std::move(*r));
  }
  return routes;
}

// Each case gives the routes already accepted, the value to parse, and either the expected prefix
// and target or the exact error text.
TEST(ParseRouteTest, AcceptsOrNamesTheMistake) {
  const struct {
    std::vector<std::string> earlier;
    std::string text;
    std::string prefix, target;  // when accepted
    std::string error;           // when not
  } cases[] = {
      {{}, "/billing=http://127.0.0.1:4001", "/billing", "http://127.0.0.1:4001", ""},
      // Only scheme, host and port are kept; the scheme in lower case.
      {{}, "/b=HTTPS://user:pw@Svc.local:8443/ignored?q=1#f", "/b", "https://Svc.local:8443", ""},
      {{}, "/v6=http://[::1]:4001/", "/v6", "http://[::1]:4001", ""},
      {{}, "/=http://127.0.0.1", "/", "http://127.0.0.1", ""},
      // The first "=" splits; the URL may hold more.
      {{}, "/a=http://127.0.0.1:1/?x=y", "/a", "http://127.0.0.1:1", ""},
      {{}, "/billing", "", "", "want PREFIX=URL, such as /billing=http://127.0.0.1:4001"},
      {{}, "", "", "", "want PREFIX=URL, such as /billing=http://127.0.0.1:4001"},
      {{}, "billing=http://127.0.0.1:4001", "", "", "prefix \"billing\" does not start with \"/\""},
      {{}, "=http://127.0.0.1:4001", "", "", "prefix \"\" does not start with \"/\""},
      {{}, "/a=ftp://127.0.0.1:21", "", "", "unsupported URL scheme \"ftp\""},
      {{}, "/a=localhost:4001", "", "", "unsupported URL scheme \"localhost\""},
      {{}, "/a=", "", "", "missing URL"},
      {{}, "/a=//127.0.0.1:4001", "", "", "missing http:// or https:// in URL"},
      {{}, "/a=http://:4001", "", "", "missing host in URL"},
      {{}, "/a=http://[::1", "", "", "parse \"http://[::1\": missing ']' in host"},
      {{"/billing=http://127.0.0.1:1"},
       "/billing=http://127.0.0.1:2",
       "",
       "",
       "duplicate prefix \"/billing\""},
      // A trailing "/" names the same routes.
      {{"/billing=http://127.0.0.1:1"},
       "/billing/=http://127.0.0.1:2",
       "",
       "",
       "duplicate prefix \"/billing/\""},
      {{"/billing=http://127.0.0.1:1"},
       "/Billing=http://127.0.0.1:2",
       "/Billing",
       "http://127.0.0.1:2",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Routes earlier = Parsed(c.earlier);
    auto r = ParseRoute(c.text, earlier);
    // An empty expected error means the value must be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->prefix, c.prefix);
      EXPECT_EQ(r->Target(), c.target);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MatchRouteTest, LongestPrefixAtASegmentBoundary) {
  // "/billing/v2/" is longer than "/billing" once its trailing slash is set aside, so it wins for
  // paths under it; "/billing/v20" falls back to "/billing".
  const Routes routes = Parsed({"/billing=http://127.0.0.1:1", "/billing/v2/=http://127.0.0.1:2",
                                "/mail=http://127.0.0.1:3"});
  // The root route has an empty key, so it takes "" and any path that starts with "/", yet not
  // "nothing-leading".
  const Routes with_root = Parsed({"/=http://127.0.0.1:9", "/mail=http://127.0.0.1:3"});
  const struct {
    const Routes* routes;
    std::string path;
    std::optional<std::string> want;  // the prefix of the route taken
  } cases[] = {
      {&routes, "/billing", "/billing"},
      {&routes, "/billing/", "/billing"},
      {&routes, "/billing/x/y", "/billing"},
      {&routes, "/billingx", std::nullopt},
      {&routes, "/billing/v2", "/billing/v2/"},
      {&routes, "/billing/v2/pay", "/billing/v2/"},
      {&routes, "/billing/v20", "/billing"},
      {&routes, "/mail?x", std::nullopt},
      {&routes, "/Mail", std::nullopt},
      {&routes, "billing/x", std::nullopt},
      {&routes, "", std::nullopt},
      {&routes, "/", std::nullopt},
      {&with_root, "", "/"},
      {&with_root, "/anything", "/"},
      {&with_root, "/mail/in", "/mail"},
      {&with_root, "nothing-leading", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Route* r = MatchRoute(*c.routes, c.path);
    if (!c.want) {
      // On an unexpected match the streamed prefix names the route that was taken.
      EXPECT_EQ(r, nullptr) << r->prefix;
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->prefix, *c.want);
    }
  }
  EXPECT_EQ(MatchRoute({}, "/billing"), nullptr);
}

// The route supplies only scheme, host and port; the delivery's path is escaped (a blank as %20,
// "?" as %3F), its query is sorted with blanks as "+", and the path prefix is added after
// matching, so "/billing/x" with prefix "/api/" goes to 4001 as /api/billing/x.
TEST(RoutedTargetTest, RouteTakesSchemeHostAndPortOnly) {
  Options o;
  o.host = "127.0.0.1";
  o.port = 3000;
  o.routes = Parsed({"/billing=http://127.0.0.1:4001/base?k=v", "/secure=https://[::1]:8443"});
  const struct {
    std::string name, prefix, endpoint_url, path;
    HeaderMap query;
    std::string want;
  } cases[] = {
      {"Fallback", "", "", "/billingx", {}, "http://127.0.0.1:3000/billingx"},
      {"OverFallback", "", "", "/billing/x", {}, "http://127.0.0.1:4001/billing/x"},
      // The endpoint URL, its query included, gives way to the route.
      {"OverEndpoint",
       "",
       "https://example.com:9/old?a=1",
       "/billing",
       {},
       "http://127.0.0.1:4001/billing"},
      {"EndpointWhenNoRoute",
       "",
       "https://example.com:9/old?a=1",
       "/other",
       {},
       "https://example.com:9/other?a=1"},
      {"Query",
       "",
       "",
       "/billing/x",
       {{"z", "1"}, {"a", "x y"}},
       "http://127.0.0.1:4001/billing/x?a=x+y&z=1"},
      // Matched before the path prefix is applied, which still applies.
      {"PathPrefix", "/api/", "", "/billing/x", {}, "http://127.0.0.1:4001/api/billing/x"},
      {"PrefixedPathIsNotMatched", "/billing", "", "/x", {}, "http://127.0.0.1:3000/billing/x"},
      {"Encoding", "", "", "/billing/a b?c", {}, "http://127.0.0.1:4001/billing/a%20b%3Fc"},
      {"Https", "", "", "/secure/in", {}, "https://[::1]:8443/secure/in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are reused across cases, so each case sets its own path prefix.
    o.path_prefix = c.prefix;
    wire::RelayRequest d;
    d.endpoint_url = c.endpoint_url;
    d.path = c.path;
    d.query = c.query;
    EXPECT_EQ(TargetURL(o, d), c.want);
  }
}

}  // namespace
}  // namespace fl::forward
