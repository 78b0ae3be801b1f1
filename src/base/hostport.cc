/*
 * Splits and joins the host:port forms; a host holding a colon travels in brackets, so that its
 * colons can be told from the one before the port.
 */
#include "base/hostport.h"

namespace fl {

bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    // The closing bracket must be followed by ':', so "[::1]" and "[::1" both fail.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return port->find(':') == std::string::npos;
  }
  const size_t colon = s.rfind(':');
  // More than one colon outside brackets, as in the bare "::1", is refused.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A host already written in brackets keeps them once.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace fl
