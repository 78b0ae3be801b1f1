// Where a delivery is forwarded to: the session's forwarding options and the
// target URL they give a delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/headers.h"
#include "forward/route.h"
#include "http/tls.h"
#include "wire/message.h"

namespace fl::forward {

// Where and how deliveries are forwarded; fixed for a session.
struct Options {
  std::string host;                     // the fallback target's host
  int64_t port = 0;                     // and port
  std::chrono::nanoseconds timeout{0};  // the client limit; zero or less: none
  std::string session_id;
  std::string path_prefix;
  HeaderMap extra_headers;
  Routes routes;         // services by path prefix, before the endpoint URL and the fallback
  http::TlsOptions tls;  // for https targets
};

// The forwarding limit is never above this.
inline constexpr std::chrono::seconds kMaxTimeout{60};

// The target URL of a delivery for these options.
std::string TargetURL(const Options& options, const wire::RelayRequest& delivery);

// Form encoding of a query map: pairs sorted by key, "&"-joined.
std::string EncodeQuery(const HeaderMap& query);

}  // namespace fl::forward
