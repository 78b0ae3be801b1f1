// How the relay is dialled: directly, through the HTTP proxy that the
// environment names for the relay's URL, or through a given proxy.
#pragma once

#include <optional>

#include "base/env.h"
#include "base/error.h"
#include "http/tunnel.h"
#include "relay/ws_url.h"

namespace fl::relay {

struct ProxyChoice {
  enum class Source {
    kNone,         // dial the relay directly
    kEnvironment,  // the proxy the environment names for the relay's URL, if any
    kGiven,        // `given`
  };
  Source source = Source::kNone;
  http::ProxyEndpoint given;
};

// The proxy to dial for the relay at `target`, or nullopt for a direct
// connection. The environment's proxy follows Go's rules for the relay's
// URL taken as https (wss) or http (ws): HTTPS_PROXY or HTTP_PROXY, NO_PROXY,
// never for loopback. Errors: "proxy from environment: <cause>" when the
// URL found there is unusable.
Result<std::optional<http::ProxyEndpoint>> PickProxy(const ProxyChoice& choice,
                                                     const DialTarget& target,
                                                     const EnvLookup& env);

}  // namespace fl::relay
