// Session options of the onboarding: configured values in range are used,
// out-of-range ones fall back to safe defaults.
#include "cli/onboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fl::cli {
namespace {

using std::chrono::milliseconds;

TEST(OnboardListenOptionsTest, FallbacksAndConfiguredValues) {
  struct Case {
    int64_t port;
    std::string host;
    int64_t timeout_ms;
    int64_t want_port;
    std::string want_host;
    milliseconds want_timeout;
  };
  const Case cases[] = {
      {8080, "localhost", 2500, 8080, "localhost", milliseconds(2500)},
      {0, "127.0.0.1", 0, 3000, "127.0.0.1", milliseconds(15000)},
      {70000, "   ", -5, 3000, "127.0.0.1", milliseconds(15000)},
      {65535, "", 1, 65535, "127.0.0.1", milliseconds(1)},
      {1, " \t::1 \n", 15000, 1, "::1", milliseconds(15000)},
      {-1, "host.local", 60001, 3000, "host.local", milliseconds(60001)},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.default_port = c.port;
    cfg.default_host = c.host;
    cfg.request_timeout_ms = c.timeout_ms;
    cfg.project_id = "proj_x";
    // auto_reconnect is false here, yet no_reconnect must still come out false, because
    // OnboardListenOptions sets it that way unconditionally.
    cfg.auto_reconnect = false;
    const session::ListenOptions o = OnboardListenOptions(cfg);
    // Names the failing row, since every row fails at the same source location.
    SCOPED_TRACE("port " + std::to_string(c.port) + " host '" + c.host + "'");
    EXPECT_EQ(o.port, c.want_port);
    EXPECT_EQ(o.host, c.want_host);
    EXPECT_EQ(o.timeout, c.want_timeout);
    EXPECT_EQ(o.project_id, "proj_x");
    EXPECT_TRUE(o.name.empty());
    EXPECT_FALSE(o.no_reconnect);
    EXPECT_TRUE(o.path_prefix.empty());
    EXPECT_TRUE(o.extra_headers.empty());
  }
}

// An empty project passes through unchanged, with no fallback.
TEST(OnboardListenOptionsTest, EmptyProjectStaysEmpty) {
  config::Config cfg = config::DefaultConfig();
  cfg.project_id = "";
  EXPECT_EQ(OnboardListenOptions(cfg).project_id, "");
}

}  // namespace
}  // namespace fl::cli
