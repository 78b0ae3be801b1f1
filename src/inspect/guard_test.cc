/*
 * Tests Guard on a loopback listener with one key through a table of request facts and expected
 * refusals. It then tests HostAllowed and OriginAllowed for loopback, LAN, any-address and port-80
 * listeners.
 */
#include "inspect/guard.h"

#include <gtest/gtest.h>

namespace fl::inspect {
namespace {

constexpr const char* kKey = "k3y-k3y-k3y-k3y-k3y-k3y-k3y-k3y_";
const char* kHostMsg = "forbidden: the Host header does not name this inspector";
const char* kKeyMsg = "forbidden: missing or wrong key";
const char* kOriginMsg = "forbidden: cross-origin request";

Guard GuardOn(const char* address, uint16_t port) {
  return Guard(*ParseListenAddress(address), port, kKey);
}

TEST(GuardTest, RequestsOfALoopbackInspector) {
  const Guard guard = GuardOn("127.0.0.1:0", 4040);
  const std::string key_query = std::string("/?key=") + kKey;
  const std::string events = std::string("/events?key=") + kKey;
  struct Case {
    const char* name;
    RequestFacts facts;
    const char* refusal;  // null: served
  };
  // Facts fill method, target, host, origin, key header and Sec-Fetch-Site in that order; fields
  // left out are empty, meaning the header is missing. "host checked first" lacks a key too but
  // gets the Host reason. "post without key" has a good origin and fails only on the key. The
  // DELETE case has its key in the query and fails only on origin.
  const Case cases[] = {
      {"page with key", {"GET", key_query, "127.0.0.1:4040"}, nullptr},
      {"localhost", {"GET", events, "localhost:4040"}, nullptr},
      {"host in capitals", {"GET", events, "LOCALHOST:4040"}, nullptr},
      {"key in header", {"GET", "/app.js", "127.0.0.1:4040", "", kKey}, nullptr},
      {"no key", {"GET", "/", "127.0.0.1:4040"}, kKeyMsg},
      {"wrong key", {"GET", "/?key=k3y", "127.0.0.1:4040"}, kKeyMsg},
      {"wrong header", {"GET", "/", "127.0.0.1:4040", "", "nope"}, kKeyMsg},
      {"rebound name", {"GET", key_query, "evil.example:4040"}, kHostMsg},
      {"other port", {"GET", key_query, "127.0.0.1:4041"}, kHostMsg},
      {"no port", {"GET", key_query, "127.0.0.1"}, kHostMsg},
      {"no host", {"GET", key_query, ""}, kHostMsg},
      {"other loopback", {"GET", key_query, "127.0.0.2:4040"}, kHostMsg},
      {"host checked first", {"GET", "/", "evil.example"}, kHostMsg},
      {"same-origin post",
       {"POST", "/replay", "127.0.0.1:4040", "http://127.0.0.1:4040", kKey, "same-origin"},
       nullptr},
      {"post, origin localhost",
       {"POST", "/replay", "localhost:4040", "http://localhost:4040", kKey},
       nullptr},
      {"post without origin", {"POST", "/replay", "127.0.0.1:4040", "", kKey}, kOriginMsg},
      {"post from another site",
       {"POST", "/replay", "127.0.0.1:4040", "http://evil.example", kKey},
       kOriginMsg},
      {"post from another local port",
       {"POST", "/replay", "127.0.0.1:4040", "http://127.0.0.1:3000", kKey, "same-site"},
       kOriginMsg},
      {"post, origin right but fetch cross-site",
       {"POST", "/replay", "127.0.0.1:4040", "http://127.0.0.1:4040", kKey, "cross-site"},
       kOriginMsg},
      {"post, https origin",
       {"POST", "/replay", "127.0.0.1:4040", "https://127.0.0.1:4040", kKey},
       kOriginMsg},
      {"post, null origin", {"POST", "/replay", "127.0.0.1:4040", "null", kKey}, kOriginMsg},
      {"post without key", {"POST", "/replay", "127.0.0.1:4040", "http://127.0.0.1:4040"}, kKeyMsg},
      {"delete is state-changing too",
       {"DELETE", key_query, "127.0.0.1:4040", "http://evil.example"},
       kOriginMsg},
  };
  for (const auto& c : cases) {
    const auto refusal = guard.Check(c.facts);
    if (c.refusal == nullptr) {
      // A null expected refusal means the request must be served; the reason is printed only to
      // explain an unexpected refusal.
      EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal->reason;
    } else {
      ASSERT_TRUE(refusal.has_value()) << c.name;
      EXPECT_EQ(refusal->status, 403) << c.name;
      EXPECT_EQ(refusal->reason, c.refusal) << c.name;
    }
  }
}

// A [::1] listener accepts localhost but not 127.0.0.1. The any-address cases accept literals and
// localhost but refuse host names, another port or a missing port. A bracketed IPv6 literal passes
// because the brackets are removed before parsing.
TEST(GuardTest, HostsOfEachKindOfAddress) {
  struct Case {
    const char* address;
    uint16_t port;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"[::1]:0", 4040, "[::1]:4040", true},
      {"[::1]:0", 4040, "localhost:4040", true},
      {"[::1]:0", 4040, "127.0.0.1:4040", false},
      {"192.168.1.7:0", 4040, "192.168.1.7:4040", true},
      {"192.168.1.7:0", 4040, "localhost:4040", false},
      {"0.0.0.0:0", 4040, "10.0.0.5:4040", true},  // any literal of the machine
      {"0.0.0.0:0", 4040, "[fe80::1]:4040", true},
      {"0.0.0.0:0", 4040, "localhost:4040", true},
      {"0.0.0.0:0", 4040, "myhost.lan:4040", false},  // names can be rebound
      {"0.0.0.0:0", 4040, "10.0.0.5:4041", false},
      {"0.0.0.0:0", 4040, "10.0.0.5", false},
      {"127.0.0.1:80", 80, "127.0.0.1", true},  // default port left out
      {"127.0.0.1:80", 80, "localhost", true},
      {"127.0.0.1:80", 80, "127.0.0.1:80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuardOn(c.address, c.port).HostAllowed(c.host), c.want) << c.address << " " << c.host;
  }
  // On port 80 an Origin without a port matches the bare name the constructor added.
  EXPECT_TRUE(GuardOn("127.0.0.1:80", 80).OriginAllowed("http://127.0.0.1"));
  // The Origin must be scheme and host only, so a trailing "/" is refused.
  EXPECT_FALSE(GuardOn("127.0.0.1:0", 4040).OriginAllowed("http://127.0.0.1:4040/"));
}

}  // namespace
}  // namespace fl::inspect
