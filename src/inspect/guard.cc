/*
 * Decides whether the inspector serves a request. The constructor stores lower-cased "host:port"
 * names for the listen address, and on port 80 the bare names too. Check then tests Host, the key
 * and, for methods other than GET and HEAD, the origin, in that order, so the first failing test
 * names the refusal.
 */
#include "inspect/guard.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "base/text.h"
#include "inspect/key.h"
#include "inspect/target.h"

namespace fl::inspect {

namespace {

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

Guard::Guard(const ListenAddress& address, uint16_t port, std::string key)
    : hosts_(address.HostNames(port)),
      any_literal_(address.ip.is_unspecified()),
      port_(port),
      key_(std::move(key)) {
  if (port == 80) {
    // Browsers leave the default port out of Host and Origin.
    const size_t n = hosts_.size();
    // Looping to the old size skips the names just added. rfind keeps an IPv6 literal whole, so
    // "[::1]:80" gives "[::1]".
    for (size_t i = 0; i < n; ++i) hosts_.push_back(hosts_[i].substr(0, hosts_[i].rfind(':')));
  }
  for (auto& h : hosts_) h = AsciiLower(h);
}

bool Guard::HostAllowed(std::string_view host) const {
  const std::string h = AsciiLower(host);
  if (std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end()) return true;
  if (!any_literal_) return false;
  // Bound to every address: any IP literal of this machine with our port.
  std::string_view name = h;
  const std::string suffix = ":" + std::to_string(port_);
  if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  } else if (port_ != 80) {
    return false;
  }
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    return false;
  }
  boost::system::error_code ec;
  // Names that do not parse as an address, such as "myhost.lan", are refused.
  boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

bool Guard::OriginAllowed(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  // The rest must be exactly an allowed host, so a trailing "/" or a path fails.
  return HostAllowed(origin.substr(kScheme.size()));
}

std::optional<Refusal> Guard::Check(const RequestFacts& r) const {
  if (r.host.empty() || !HostAllowed(r.host)) {
    return Refusal{403, "forbidden: the Host header does not name this inspector"};
  }
  // The header is tried first, and the "key" query parameter only when the header does not match.
  const bool key_ok = KeyMatches(key_, r.key_header) || [&] {
    const auto q = QueryParam(r.target, "key");
    return q && KeyMatches(key_, *q);
  }();
  if (!key_ok) return Refusal{403, "forbidden: missing or wrong key"};
  if (!IsSafeMethod(r.method)) {
    // A missing Sec-Fetch-Site is accepted; a present one must say same-origin.
    const bool same_origin = !r.origin.empty() && OriginAllowed(r.origin) &&
                             (r.fetch_site.empty() || r.fetch_site == "same-origin");
    if (!same_origin) return Refusal{403, "forbidden: cross-origin request"};
  }
  return std::nullopt;
}

}  // namespace fl::inspect
