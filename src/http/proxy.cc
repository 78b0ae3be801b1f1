/*
 * Chooses the proxy URL for a request from environment variables, or "" for a direct connection.
 * ProxyForURL reads the scheme's proxy variable through FirstSet, then rules out localhost,
 * loopback addresses and hosts that the NO_PROXY list exempts, which NoProxyMatches checks entry
 * by entry. ParseIp puts host addresses and NO_PROXY addresses into one 16-byte form, with IPv4
 * stored as IPv4-mapped IPv6. Byte comparison and CidrContains then treat both families alike.
 */
#include "http/proxy.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>

#include "base/hostport.h"
#include "base/text.h"

namespace fl::http {
namespace {

struct IpAddr {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
};

std::optional<IpAddr> ParseIp(std::string_view text) {
  // Asio's parser on every platform; a zone ("%eth0") is no address here.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddr ip;
  boost::system::error_code ec;
  const auto a4 = boost::asio::ip::make_address_v4(s, ec);
  if (!ec) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    const auto b4 = a4.to_bytes();
    std::memcpy(ip.bytes.data() + 12, b4.data(), 4);
    return ip;
  }
  const auto a6 = boost::asio::ip::make_address_v6(s, ec);
  if (!ec) {
    const auto b6 = a6.to_bytes();
    std::memcpy(ip.bytes.data(), b6.data(), 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IpAddr& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop;
}

struct Cidr {
  IpAddr net;
  int bits = 0;  // over the 16-byte form
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4_text = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4_text ? 32 : 128)) return std::nullopt;
  Cidr c;
  c.net = *ip;
  c.net.v4 = v4_text;
  c.bits = v4_text ? bits + 96 : bits;
  return c;
}

bool CidrContains(const Cidr& c, const IpAddr& ip) {
  if (c.net.v4 != ip.v4) return false;
  for (int i = 0; i < 16; ++i) {
    int left = c.bits - i * 8;
    if (left <= 0) break;
    unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((c.net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// Whether the NO_PROXY list exempts host:port.
bool NoProxyMatches(std::string_view no_proxy, const std::string& host, const std::string& port,
                    const std::optional<IpAddr>& ip) {
  // Using '<=' visits the text after the last comma even when it is empty. An empty list yields
  // one empty entry, which is skipped, and pos then passes the end.
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = AsciiLower(TrimSpace(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = ParseCidr(entry)) {
      if (ip && CidrContains(*cidr, *ip)) return true;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(entry, &phost, &pport)) {
      if (phost.empty()) continue;
    } else {
      phost = entry;
      pport.clear();
    }
    // An IP entry matches only the same address, with the port check, and is never used as a
    // domain suffix.
    if (auto pip = ParseIp(phost)) {
      if (ip && ip->bytes == pip->bytes && (pport.empty() || pport == port)) return true;
      continue;
    }
    // Entries of the form '*.example.com' and '.example.com' match subdomains only. A bare
    // 'example.com' gets a leading dot for the suffix test and also matches itself exactly.
    // 'ample.com' does not match 'example.com', because '.ample.com' is not a suffix of it.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      phost.insert(0, ".");
    }
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port))
      return true;
  }
  return false;
}

// The upper-case name wins, but an empty value falls through, so HTTPS_PROXY= with https_proxy set
// uses the lower-case value.
std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return *v;
  }
  return "";
}

}  // namespace

std::string ProxyForURL(std::string_view scheme, std::string_view host_in, std::string_view port_in,
                        const EnvLookup& env) {
  if (!env) return ProxyForURL(scheme, host_in, port_in, ProcessEnv());
  std::string s = AsciiLower(scheme);
  std::string proxy;
  if (s == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (s == "http") {
    proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  // Any scheme other than http and https, or an unset proxy variable, means a direct connection,
  // and NO_PROXY is then never read.
  if (proxy.empty()) return "";

  std::string host = AsciiLower(TrimSpace(host_in));
  std::string port(port_in);
  // The default port only matters for NO_PROXY entries that carry a port. For example,
  // example.com:443 exempts an https request that gives no port.
  if (port.empty()) port = s == "https" ? "443" : "80";
  if (host == "localhost") return "";
  auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return "";
  if (NoProxyMatches(FirstSet(env, "NO_PROXY", "no_proxy"), host, port, ip)) return "";

  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace fl::http
