// The seam between DialTcp (tcp_dial.cc) and the operating system: a name
// lookup and one connection attempt, in tcp_dial_posix.cc and
// tcp_dial_win.cc, and the wait limit both attempts take from tcp_dial.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fl::platform::tcp_dial_os {

// One address a name resolved to, with what opening a socket for it takes.
struct Endpoint {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::vector<std::byte> address;  // the socket address as the system lays it out
};

// The endpoints of a list of the system's address records (addrinfo or
// ADDRINFOW, chained by ai_next), in order.
template <typename AddrInfo>
std::vector<Endpoint> EndpointsOf(const AddrInfo* list) {
  std::vector<Endpoint> out;
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const std::byte*>(ai->ai_addr);
    out.push_back(Endpoint{ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                           std::vector<std::byte>(bytes, bytes + ai->ai_addrlen)});
  }
  return out;
}

// The stream addresses of `host` (no brackets; empty for the local system)
// at `port`. The error is the whole reason ("lookup <host>: <why>").
Result<std::vector<Endpoint>> Resolve(const std::string& host, int64_t port);

// How long one wait of a connect attempt may take: the milliseconds left
// until `deadline`, rounded up and at most 2^30; 0 once it has passed.
int WaitLimit(Clock::time_point deadline);

// One non-blocking connect attempt that gives up at `deadline` with an
// error of kind kTimeout.
Status ConnectOne(const Endpoint& endpoint, Clock::time_point deadline);

}  // namespace fl::platform::tcp_dial_os
