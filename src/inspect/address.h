// The address the inspector listens on: "HOST:PORT", "[V6]:PORT" or a bare
// "PORT", where HOST is an IP literal or "localhost". Host names are not
// resolved: the inspector must know exactly which address it serves, both to
// stay on loopback unless told otherwise and to check the Host header.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fl::inspect {

// Where the inspector listens when no address is given.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:4040";

struct ListenAddress {
  boost::asio::ip::address ip;
  uint16_t port = 0;  // 0: any free port

  // Whether only this machine can reach it: 127.0.0.0/8, ::1, or such an
  // IPv4 address mapped into IPv6.
  bool Loopback() const;
  // The host part as it appears in URLs: "127.0.0.1", "[::1]".
  std::string HostText() const;
  // "HOST:PORT" with `port` in place of the configured one (the bound port
  // once port 0 has been resolved).
  std::string HostPort(uint16_t actual_port) const;
  // The Host header values that name this address at `actual_port`: the
  // address itself, "localhost" when it is a loopback or unspecified
  // address, and for an unspecified address the loopback literals too.
  std::vector<std::string> HostNames(uint16_t actual_port) const;
};

// Parses `text` as described above; a bare port means 127.0.0.1.
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace fl::inspect
