/*
 * Tests how PickProxy chooses an HTTP proxy for a relay dial. A table of environments and relay
 * URLs checks three things: which proxy variable applies to each scheme, how NO_PROXY and loopback
 * hosts force a direct dial, and how credentials in the proxy URL become an authorization value.
 * Two further tests check that an unsupported proxy scheme is an error, and that the direct and
 * given choices ignore the environment. Relay parses each URL with ParseRelayURL, and FakeEnv
 * supplies the variables in place of the process environment.
 */
#include "relay/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/fake_env.h"

namespace fl::relay {
namespace {

using test::FakeEnv;

// Parses a relay URL for a test; a parse failure is recorded as a test failure, and a default
// DialTarget comes back so the case still runs to its own assertions.
DialTarget Relay(std::string_view url) {
  auto t = ParseRelayURL(url);
  EXPECT_TRUE(t.ok()) << url;
  return t.ok() ? *t : DialTarget{};
}

TEST(PickProxyTest, TheEnvironmentsProxyForTheRelaysURL) {
  using Env = std::map<std::string, std::string>;
  const Env both = {{"HTTPS_PROXY", "http://tls-proxy:3128"}, {"HTTP_PROXY", "plain-proxy:8080"}};
  struct Case {
    std::string name;
    Env env;
    std::string relay;
    std::string host, port, authorization;  // empty host: directly
  };
  // Fields left out of a case take empty strings. A case that gives only a relay URL expects a
  // direct dial, and one without credentials expects an empty authorization.
  const Case cases[] = {
      {"wss takes the https proxy", both, "wss://relay.fernloop.dev/relay/s", "tls-proxy", "3128"},
      {"ws takes the http proxy, bare host:port as http", both,
       "ws://relay.fernloop.dev:7750/relay/s", "plain-proxy", "8080"},
      {"lower-case names", {{"https_proxy", "http://p:1"}}, "wss://relay.fernloop.dev/r", "p", "1"},
      {"no variable", {}, "wss://relay.fernloop.dev/r", ""},
      {"only the other scheme's", {{"HTTP_PROXY", "http://p:1"}}, "wss://relay.fernloop.dev/r", ""},
      {"NO_PROXY by domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fernloop.dev"}},
       "wss://relay.fernloop.dev/r",
       ""},
      {"NO_PROXY by port of the relay URL",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "relay.fernloop.dev:7750"}},
       "ws://relay.fernloop.dev:7750/r",
       ""},
      {"NO_PROXY for another port",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "relay.fernloop.dev:80"}},
       "ws://relay.fernloop.dev:7750/r",
       "p",
       "1"},
      // A local gateway is never reached through a proxy.
      {"loopback address", both, "ws://127.0.0.1:7750/relay/s", ""},
      {"localhost", both, "ws://localhost:7750/relay/s", ""},
      {"IPv6 loopback", both, "wss://[::1]:7750/relay/s", ""},
      {"credentials",
       {{"HTTPS_PROXY", "http://user:pw@p:1"}},
       "wss://relay.fernloop.dev/r",
       "p",
       "1",
       "Basic dXNlcjpwdw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case asks for the environment source with an empty given proxy. The result is either an
    // error or an optional endpoint, where an empty optional means dialling the relay directly.
    auto got = PickProxy({ProxyChoice::Source::kEnvironment, {}}, Relay(c.relay), FakeEnv(c.env));
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (c.host.empty()) {
      // The streamed host is evaluated only when the expectation fails, that is when a proxy was
      // picked, so it shows which one.
      EXPECT_FALSE(got->has_value()) << (*got)->host;
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->host, c.host);
    EXPECT_EQ((*got)->port, c.port);
    EXPECT_EQ((*got)->authorization, c.authorization);
  }
}

TEST(PickProxyTest, AnUnusableProxyInTheEnvironmentIsAnError) {
  auto got = PickProxy({ProxyChoice::Source::kEnvironment, {}}, Relay("wss://relay.fernloop.dev/r"),
                       FakeEnv({{"HTTPS_PROXY", "socks5://p:1080"}}));
  ASSERT_FALSE(got.ok());
  // The message keeps the "proxy from environment: " prefix before the scheme complaint, so it
  // points at the variable rather than the relay URL.
  EXPECT_EQ(got.error().message(), "proxy from environment: unsupported proxy scheme \"socks5\"");
}

TEST(PickProxyTest, DirectAndGivenIgnoreTheEnvironment) {
  const auto env = FakeEnv({{"HTTPS_PROXY", "http://env:1"}, {"HTTP_PROXY", "http://env:1"}});
  const DialTarget relay = Relay("wss://relay.fernloop.dev/r");
  // A default ProxyChoice means a direct dial, however the proxy variables are set.
  auto direct = PickProxy({}, relay, env);
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct->has_value());
  // A given proxy serves even a loopback relay: the user asked for it.
  auto given = PickProxy({ProxyChoice::Source::kGiven, {"given", "3128", "Basic eDp5"}},
                         Relay("ws://127.0.0.1:7750/r"), env);
  // Under the environment source this loopback relay would be dialled directly; the given endpoint
  // comes back unchanged instead, authorization included.
  ASSERT_TRUE(given.ok());
  ASSERT_TRUE(given->has_value());
  EXPECT_EQ((*given)->host, "given");
  EXPECT_EQ((*given)->port, "3128");
  EXPECT_EQ((*given)->authorization, "Basic eDp5");
}

}  // namespace
}  // namespace fl::relay
