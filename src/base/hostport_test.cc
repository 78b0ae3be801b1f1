/*
 * Table tests for the host and port helpers: JoinHostPort brackets only hosts with a bare colon,
 * and SplitHostPort rejects every form other than one host and one port.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(JoinHostPort, BracketsOnlyBareIpv6Hosts) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 3000, "127.0.0.1:3000"},
      {"localhost", 80, "localhost:80"},
      {"::1", 3000, "[::1]:3000"},
      {"[::1]", 3000, "[::1]:3000"},
      {"", 8080, ":8080"},
  };
  // The host is printed with any failure so the case can be found.
  for (const Case& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.host;
}

TEST(SplitHostPort, AcceptsOnlyHostAndPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"example.com:80", true, "example.com", "80"},
      {"[::1]:443", true, "::1", "443"},
      {":8080", true, "", "8080"},
      {"example.com", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]:1:2", false, "", ""},
      {"[::1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.ok) << c.in;
    // Host and port are compared only for accepted inputs, since a failed split such as
    // "[::1]:1:2" may already have written them.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace fl
