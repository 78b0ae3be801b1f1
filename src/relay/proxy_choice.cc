/*
 * Turns a ProxyChoice into the proxy to dial, or none for a direct dial. kNone and kGiven return
 * at once. kEnvironment asks http::ProxyForURL, choosing the scheme from target.tls, and then
 * parses the URL it returns.
 */
#include "relay/proxy_choice.h"

#include "http/proxy.h"

namespace fl::relay {

Result<std::optional<http::ProxyEndpoint>> PickProxy(const ProxyChoice& choice,
                                                     const DialTarget& target,
                                                     const EnvLookup& env) {
  switch (choice.source) {
    case ProxyChoice::Source::kNone:
      return std::optional<http::ProxyEndpoint>();
    case ProxyChoice::Source::kGiven:
      return std::optional<http::ProxyEndpoint>(choice.given);
    case ProxyChoice::Source::kEnvironment:
      break;
  }
  const std::string url =
      http::ProxyForURL(target.tls ? "https" : "http", target.host, target.port, env);
  // An empty URL means the environment names no proxy for this target, so the relay is dialled
  // directly.
  if (url.empty()) return std::optional<http::ProxyEndpoint>();
  auto proxy = http::ParseProxyURL(url);
  if (!proxy) return Error::Wrap("proxy from environment: ", proxy.error());
  return std::optional<http::ProxyEndpoint>(std::move(*proxy));
}

}  // namespace fl::relay
