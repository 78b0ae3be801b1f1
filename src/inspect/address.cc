#include "inspect/address.h"

#include <charconv>

namespace fl::inspect {

namespace ip = boost::asio::ip;

bool ListenAddress::Loopback() const {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

std::string ListenAddress::HostText() const {
  if (ip.is_v6()) return "[" + ip.to_string() + "]";
  return ip.to_string();
}

std::string ListenAddress::HostPort(uint16_t actual_port) const {
  return HostText() + ":" + std::to_string(actual_port);
}

std::vector<std::string> ListenAddress::HostNames(uint16_t actual_port) const {
  const std::string port = ":" + std::to_string(actual_port);
  std::vector<std::string> names = {HostText() + port};
  if (ip.is_loopback() || ip.is_unspecified()) names.push_back("localhost" + port);
  if (ip.is_unspecified()) {
    // Reached locally through a loopback literal; any other literal of the
    // machine is accepted by the caller's own check.
    names.push_back("127.0.0.1" + port);
    names.push_back("[::1]" + port);
  }
  return names;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error("invalid inspector address \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view host = "127.0.0.1";
  std::string_view port = text;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("expected [IPv6]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) return fail("an IPv6 address needs brackets: [::1]:4040");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) host = "127.0.0.1";
  }

  ListenAddress out;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("the port must be a number from 0 to 65535");
  }
  out.port = static_cast<uint16_t>(value);

  if (host == "localhost" && !bracketed) {
    out.ip = ip::address_v4::loopback();
    return out;
  }
  boost::system::error_code bad;
  out.ip = ip::make_address(std::string(host), bad);
  if (bad || out.ip.is_v6() != bracketed) {
    return fail("the host must be an IP address or localhost");
  }
  return out;
}

}  // namespace fl::inspect
