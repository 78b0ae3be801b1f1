#include "forward/target.h"

#include <gtest/gtest.h>

namespace fl::forward {
namespace {

struct TargetCase {
  std::string name;
  std::string host;
  int64_t port;
  std::string prefix;
  std::string endpoint_url;
  std::string path;
  HeaderMap query;
  std::string want;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
  *os << c.name;
}

class TargetURLTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetURLTest, WritesExactTarget) {
  const TargetCase& c = GetParam();
  Options o;
  o.host = c.host;
  o.port = c.port;
  o.path_prefix = c.prefix;
  wire::RelayRequest d;
  d.endpoint_url = c.endpoint_url;
  d.path = c.path;
  d.query = c.query;
  EXPECT_EQ(TargetURL(o, d), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetURLTest,
    testing::Values(
        TargetCase{
            "EmptyEndpoint", "127.0.0.1", 3000, "", "", "/hook", {}, "http://127.0.0.1:3000/hook"},
        TargetCase{"EmptyPath", "127.0.0.1", 3000, "", "", "", {}, "http://127.0.0.1:3000/"},
        TargetCase{"SchemeOnlyNoHost",
                   "127.0.0.1",
                   3000,
                   "",
                   "localhost:3000",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"Unparsable",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://[::1",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"BadPort",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://h:port/",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"OtherScheme",
                   "127.0.0.1",
                   3000,
                   "",
                   "ftp://example.com/a",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"NoHostName",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://:80/a",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"LineBreakInHost",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://a\r\nX-Y: 1/",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"SpaceInHost",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://a b/",
                   "/x",
                   {},
                   "http://127.0.0.1:3000/x"},
        TargetCase{"EndpointKeepsQueryDropsFragment",
                   "127.0.0.1",
                   3000,
                   "",
                   "HTTP://127.0.0.1:9000/old?a=1#frag",
                   "/new",
                   {},
                   "http://127.0.0.1:9000/new?a=1"},
        TargetCase{"EndpointQueryBlankEscaped",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://127.0.0.1:9000/old?a=x y&b= ",
                   "/new",
                   {},
                   "http://127.0.0.1:9000/new?a=x%20y&b=%20"},
        TargetCase{"DeliveryQueryReplaces",
                   "127.0.0.1",
                   3000,
                   "",
                   "HTTP://127.0.0.1:9000/old?a=1#frag",
                   "/new",
                   {{"b", "2"}},
                   "http://127.0.0.1:9000/new?b=2"},
        TargetCase{"QuerySortedFormEncoded",
                   "127.0.0.1",
                   3000,
                   "",
                   "",
                   "/q",
                   {{"z", "1"}, {"a", "x y"}},
                   "http://127.0.0.1:3000/q?a=x+y&z=1"},
        TargetCase{"QueryEscapes",
                   "127.0.0.1",
                   3000,
                   "",
                   "",
                   "/q",
                   {{"k&=", "a/b?c%~-._*"}},
                   "http://127.0.0.1:3000/q?k%26%3D=a%2Fb%3Fc%25~-._%2A"},
        TargetCase{"PathSpaceAndQuestion",
                   "127.0.0.1",
                   3000,
                   "",
                   "",
                   "/a b?c",
                   {},
                   "http://127.0.0.1:3000/a%20b%3Fc"},
        TargetCase{
            "PathPercent", "127.0.0.1", 3000, "", "", "/%41", {}, "http://127.0.0.1:3000/%2541"},
        TargetCase{"PathKeptSet",
                   "127.0.0.1",
                   3000,
                   "",
                   "",
                   "/-._~/:@,;$&+=!*'()#",
                   {},
                   "http://127.0.0.1:3000/-._~/:@,;$&+=%21%2A%27%28%29%23"},
        TargetCase{"PathNonAscii",
                   "127.0.0.1",
                   3000,
                   "",
                   "",
                   "/\xc3\xa9",
                   {},
                   "http://127.0.0.1:3000/%C3%A9"},
        TargetCase{"Ipv6Fallback", "::1", 3000, "", "", "", {}, "http://[::1]:3000/"},
        TargetCase{"PrefixWithoutSlash",
                   "127.0.0.1",
                   3000,
                   "api",
                   "",
                   "x",
                   {},
                   "http://127.0.0.1:3000/api/x"},
        TargetCase{"PrefixSlashes",
                   "127.0.0.1",
                   3000,
                   "/api/",
                   "",
                   "/hooks",
                   {},
                   "http://127.0.0.1:3000/api/hooks"},
        TargetCase{
            "PrefixEmptyPath", "127.0.0.1", 3000, "/api", "", "", {}, "http://127.0.0.1:3000/api/"},
        TargetCase{"PrefixManySlashes",
                   "127.0.0.1",
                   3000,
                   "/api//",
                   "",
                   "//x",
                   {},
                   "http://127.0.0.1:3000/api/x"},
        TargetCase{
            "PathWithoutSlash", "127.0.0.1", 3000, "", "", "x", {}, "http://127.0.0.1:3000/x"},
        TargetCase{"EndpointUserinfoAndPrefix",
                   "127.0.0.1",
                   3000,
                   "/v1",
                   "https://u:p%40ss@Example.COM:8443/ignored?k=v",
                   "/h",
                   {},
                   "https://u:p%40ss@Example.COM:8443/v1/h?k=v"},
        TargetCase{"EndpointIpv6",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://[::1]:9000",
                   "/x",
                   {},
                   "http://[::1]:9000/x"},
        TargetCase{"EndpointPreEncodedPathDropped",
                   "127.0.0.1",
                   3000,
                   "",
                   "http://h/a%2Fb",
                   "/c%2Fd",
                   {},
                   "http://h/c%252Fd"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace fl::forward
