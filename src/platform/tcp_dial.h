// A TCP reachability check (doctor's): can a connection to host:port be
// opened within a time limit?
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fl::platform {

// Opens a TCP connection to `host` (a name or an address, brackets allowed)
// and `port` within `timeout` overall, trying each resolved address in turn,
// and closes it at once. The error says why no connection was opened.
Status DialTcp(std::string_view host, int64_t port, std::chrono::milliseconds timeout);

}  // namespace fl::platform
