// The relay URL as the WebSocket dialer needs it, and the readable form of
// a close frame received from the gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fl::relay {

// Where and how to dial.
struct DialTarget {
  bool tls = false;
  std::string host;         // without brackets, for resolving, SNI and verification
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // the authority as written
  std::string target;       // path and query
};

// Parses a ws or wss URL (with the token already appended). Control
// characters and blanks are refused: they would end the request line or a
// header early.
Result<DialTarget> ParseRelayURL(std::string_view url);

// "websocket: close 1001 (going away): reason".
std::string CloseText(uint16_t code, std::string_view reason);

}  // namespace fl::relay
