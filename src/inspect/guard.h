// Who may talk to the inspector. It serves the deliveries of a debug session
// (headers, bodies) and can send requests again, so a request is served only
// when
//  - its Host header names the listening address: a page of another site
//    that rebinds its own host name to 127.0.0.1 still sends its own name;
//  - it carries the key, as the "key" query parameter or the
//    X-FernLoop-Inspect-Key header: the page learns it from its own URL;
//  - when it may change something (any method but GET and HEAD), its Origin
//    is this inspector's own origin and the browser does not call it a
//    cross-site or same-site-but-other-origin fetch.
// No answer ever grants a CORS permission, so other origins can neither read
// the answers nor send the header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/address.h"

namespace fl::inspect {

// The header that carries the key on the page's own fetch calls.
inline constexpr std::string_view kKeyHeader = "X-FernLoop-Inspect-Key";

// What the guard looks at in a request; empty means the header is missing.
struct RequestFacts {
  std::string_view method;      // "GET", "POST", ...
  std::string_view target;      // as on the request line
  std::string_view host;        // Host
  std::string_view origin;      // Origin
  std::string_view key_header;  // X-FernLoop-Inspect-Key
  std::string_view fetch_site;  // Sec-Fetch-Site
};

// Why a request is not served: always status 403 and a one-line reason.
struct Refusal {
  int status = 403;
  std::string reason;
};

class Guard {
 public:
  // The guard of an inspector listening on `address` at `port` (the bound
  // port) with this key.
  Guard(const ListenAddress& address, uint16_t port, std::string key);

  // nullopt when the request may be served, else why not.
  std::optional<Refusal> Check(const RequestFacts& request) const;

  // Whether a Host header value names this inspector.
  bool HostAllowed(std::string_view host) const;
  // Whether an Origin header value is this inspector's own origin.
  bool OriginAllowed(std::string_view origin) const;

 private:
  std::vector<std::string> hosts_;  // lower-case "host:port" (and bare host on port 80)
  bool any_literal_;                // bound to 0.0.0.0 or ::, any IP literal names it
  uint16_t port_;
  std::string key_;
};

}  // namespace fl::inspect
