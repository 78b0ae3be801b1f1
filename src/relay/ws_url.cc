/*
 * Parses a ws or wss relay URL into what the dialer needs, and formats received close frames as
 * text. ParseRelayURL splits scheme, authority and target by hand. It drops user info and
 * fragment, separates a bracketed IPv6 host or a last-colon port, and supplies a default port and
 * path. CloseText adds a code's name when the table knows it, then any reason.
 */
#include "relay/ws_url.h"

#include <utility>

#include "base/text.h"

namespace fl::relay {

Result<DialTarget> ParseRelayURL(std::string_view url) {
  // Control characters or blanks would end the request line or a header
  // early and let the rest be read as more request.
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) return Error("invalid character in URL");
  }
  DialTarget t;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error("malformed ws or wss URL");
  const std::string scheme = AsciiLower(url.substr(0, sep));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Error("malformed ws or wss URL");
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash; a URL with none of them is all
  // authority.
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last '@' is taken, so user info never reaches the Host header or the resolver.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // A fragment never goes to the server.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  t.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Example: "[::1]:7750" gives host "::1" and port "7750"; "[::1]" alone gives the scheme's
  // default port.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Error("malformed ws or wss URL");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Error("malformed ws or wss URL");
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error("malformed ws or wss URL");
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return t;
}

std::string CloseText(uint16_t code, std::string_view reason) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1012, "service restart"},
      {1013, "try again later"},
      {1015, "TLS handshake error"},
  };
  std::string s = "websocket: close " + std::to_string(code);
  for (const auto& [c, name] : kNames) {
    if (c == code) {
      s += " (";
      s += name;
      s += ")";
    }
  }
  // Example: code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; a code
  // missing from the table gets no parenthesis.
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

}  // namespace fl::relay
