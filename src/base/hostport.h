// Host and port pairs in the "host:port" / "[v6]:port" form of Go's net
// package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fl {

// Splits "host:port" or "[v6]:port"; false when `s` has another form
// (no port, a bare IPv6 address, unbalanced brackets).
bool SplitHostPort(std::string_view s, std::string* host, std::string* port);

// "host:port", with the host in brackets when it holds a ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace fl
