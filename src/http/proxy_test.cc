/*
 * Checks ProxyForURL against a table of environments. Each row gives the variables, the request's
 * scheme, host and port, and the expected proxy, or "" for a direct connection.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/fake_env.h"

namespace fl::http {
namespace {

using test::FakeEnv;

TEST(ProxyForURLTest, FollowsGoEnvironmentRules) {
  // env holds the only variables the lookup sees. An empty port asks ProxyForURL for the scheme's
  // default.
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, host, port;
    std::string want;
  };
  const std::string p = "http://proxy:8080";
  // The port rows trace the default: 'example.com:8443' exempts gw.example.com only when port is
  // '8443', since an empty port becomes 443 for https. The ',,' row shows empty entries being
  // skipped, so the proxy is still used.
  const Case cases[] = {
      {{}, "https", "gw.example.com", "", ""},
      {{{"HTTPS_PROXY", p}}, "https", "gw.example.com", "", p},
      {{{"https_proxy", p}}, "https", "gw.example.com", "", p},
      {{{"HTTPS_PROXY", p}, {"https_proxy", "http://lower:1"}}, "https", "gw.example.com", "", p},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}},
       "https",
       "gw.example.com",
       "",
       "http://lower:1"},
      // Each scheme has its own variable.
      {{{"HTTPS_PROXY", p}}, "http", "gw.example.com", "", ""},
      {{{"HTTP_PROXY", p}}, "https", "gw.example.com", "", ""},
      {{{"HTTP_PROXY", p}}, "http", "gw.example.com", "", p},
      {{{"http_proxy", "proxy:3128"}}, "http", "gw.example.com", "", "http://proxy:3128"},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", p}}, "http", "localhost", "3000", ""},
      {{{"HTTP_PROXY", p}}, "http", "127.0.0.1", "3000", ""},
      {{{"HTTP_PROXY", p}}, "http", "127.8.9.10", "", ""},
      {{{"HTTP_PROXY", p}}, "http", "::1", "", ""},
      {{{"HTTP_PROXY", p}}, "http", "10.0.0.1", "", p},
      // NO_PROXY forms.
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https", "gw.example.com", "", ""},
      {{{"HTTPS_PROXY", p}, {"no_proxy", "example.com"}}, "https", "gw.example.com", "", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, "https", "example.com", "", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "ample.com"}}, "https", "example.com", "", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ".example.com"}}, "https", "example.com", "", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ".example.com"}}, "https", "a.example.com", "", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*.example.com"}}, "https", "a.example.com", "", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", " other.org , EXAMPLE.com "}},
       "https",
       "gw.example.com",
       "",
       ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com:443"}}, "https", "gw.example.com", "", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com:8443"}}, "https", "gw.example.com", "", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com:8443"}},
       "https",
       "gw.example.com",
       "8443",
       ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.1.2.3"}}, "http", "10.1.2.3", "", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.1.2.3:81"}}, "http", "10.1.2.3", "", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.1.2.3", "", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "10.0.0.0/16"}}, "http", "10.1.2.3", "", p},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "fd00::/8"}}, "http", "fd00::5", "", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "[fd00::5]:80"}}, "http", "fd00::5", "", ""},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", ",,"}}, "http", "gw.example.com", "", p},
  };
  for (const Case& c : cases) {
    // desc names the failing row in the message: the URL, then each variable as name=value.
    std::string desc = c.scheme + "://" + c.host + ":" + c.port;
    for (const auto& [k, v] : c.env) desc += " " + k + "=" + v;
    // Each row builds its own FakeEnv from its map, so no row sees another row's variables.
    EXPECT_EQ(ProxyForURL(c.scheme, c.host, c.port, FakeEnv(c.env)), c.want) << desc;
  }
}

}  // namespace
}  // namespace fl::http
