/*
 * Dials a TCP host and port before one deadline. It resolves the host, then tries each endpoint in
 * turn. It returns on the first connection, or else the last failure, prefixed with "dial tcp" and
 * the address.
 */
#include "platform/tcp_dial.h"

#include <algorithm>

#include "base/context.h"
#include "base/hostport.h"
#include "platform/tcp_dial_os.h"

namespace fl::platform {

int tcp_dial_os::WaitLimit(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // The milliseconds left, rounded up so a remainder under a millisecond still waits. The value is
  // clamped to 0..2^30 to fit an int, and a passed deadline gives 0.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

Status DialTcp(std::string_view host_in, int64_t port, std::chrono::milliseconds timeout) {
  // Every endpoint attempt shares this one deadline rather than getting a fresh timeout.
  const auto deadline = Clock::now() + timeout;
  const std::string address = JoinHostPort(host_in, port);
  auto fail = [&](const std::string& why, ErrorKind kind = ErrorKind::kGeneric) {
    return Error("dial tcp " + address + ": " + why, kind);
  };
  if (port < 0 || port > 65535) return fail("invalid port");

  std::string host(host_in);
  // A bracketed literal such as "[::1]" is resolved as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto endpoints = tcp_dial_os::Resolve(host, port);
  if (!endpoints) return fail(endpoints.error().message());

  // Returned as it stands when resolution yields no endpoints.
  Status last = fail("no address");
  for (const tcp_dial_os::Endpoint& endpoint : *endpoints) {
    Status st = tcp_dial_os::ConnectOne(endpoint, deadline);
    if (st) return st;
    last = fail(st.error().message(), st.error().kind());
    // A timeout means the shared deadline has passed, so the remaining endpoints are not tried.
    if (st.error().kind() == ErrorKind::kTimeout) break;
  }
  return last;
}

}  // namespace fl::platform
