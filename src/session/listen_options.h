// The resolved options of one debug session, and the parser of the listen
// command's --header values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/headers.h"
#include "forward/route.h"
#include "http/tls.h"
#include "relay/proxy_choice.h"

namespace fl::session {

// The resolved options of one debug session.
struct ListenOptions {
  int64_t port = 0;
  std::string host;
  std::string name;
  std::string project_id;
  std::chrono::nanoseconds timeout{0};  // before the forwarder's 60-second cap
  bool no_reconnect = false;
  std::string path_prefix;
  HeaderMap extra_headers;
  forward::Routes routes;          // services by path prefix
  http::TlsOptions target_tls;     // certificate checks of https request targets
  relay::ProxyChoice relay_proxy;  // how the relay is dialled
};

// "Name:Value" entries split at the first colon, neither part trimmed; an
// entry without a colon is skipped; a later entry replaces an earlier one of
// exactly the same name.
HeaderMap ParseHeaders(const std::vector<std::string>& entries);

}  // namespace fl::session
