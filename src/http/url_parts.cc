#include "http/url_parts.h"

#include "base/hostport.h"
#include "base/text.h"

namespace fl::http {

std::string UrlParts::EffectivePort() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string UrlParts::HostHeader() const {
  if (port.empty()) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return JoinHostPort(host, port);
}

Result<UrlParts> SplitUrl(std::string_view url) {
  UrlParts u;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Error("malformed URL");
  u.scheme = AsciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  for (char c : authority) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return Error("malformed URL");
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("malformed URL");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("malformed URL");
      port = after.substr(1);
    }
  } else {
    const size_t pc = authority.rfind(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
  }
  if (u.host.empty()) return Error("no host part in the URL");
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return Error("bad port number");
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return Error("bad port number");
    u.port = std::string(port);
  }
  u.target =
      target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return u;
}

}  // namespace fl::http
