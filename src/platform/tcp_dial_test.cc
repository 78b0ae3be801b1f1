/*
 * Tests DialTcp against live loopback listeners: by address and by name, against a port nobody
 * listens on (checking the exact "dial tcp host:port: connect: ..." message), with ports outside
 * the TCP range, and on IPv6 loopback by both bare and bracketed address.
 */
#include "platform/tcp_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/http_server.h"

namespace fl::platform {
namespace {

using namespace std::chrono_literals;

TEST(DialTcp, ConnectsToAListener) {
  test::HttpServer server([](const test::HttpRequest&, test::HttpConn&) { return false; });
  EXPECT_TRUE(DialTcp("127.0.0.1", server.port(), 2s));
  EXPECT_TRUE(DialTcp("localhost", server.port(), 2s));
}

TEST(DialTcp, RefusedPortFailsWithTheReason) {
  // Nothing listens on this port, so the connect is refused and the message must carry that
  // reason.
  const int port = test::UnusedPort();
  Status st = DialTcp("127.0.0.1", port, 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(DialTcp, OutOfRangePortFails) {
  // 70000 is above 65535 and -1 is below 0, so both must fail.
  EXPECT_FALSE(DialTcp("127.0.0.1", 70000, 2s));
  EXPECT_FALSE(DialTcp("127.0.0.1", -1, 2s));
}

TEST(DialTcp, ReachesAnIpv6LoopbackListener) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // sin6_port is zero from the value-initialisation, so the system picks a free port; getsockname
  // reads it back below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin6_port);
  EXPECT_TRUE(DialTcp("::1", port, 2s));
  EXPECT_TRUE(DialTcp("[::1]", port, 2s));
  ::close(fd);
}

}  // namespace
}  // namespace fl::platform
