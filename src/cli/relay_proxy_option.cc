/*
 * Declares the --relay-proxy option and turns its value into a relay::ProxyChoice. When the option
 * is not given, the choice stays default-constructed. The bare word selects the environment
 * source, and any other value must parse as an http proxy URL, which is stored as the given proxy.
 */
#include "cli/relay_proxy_option.h"

#include "forward/url.h"
#include "http/tunnel.h"

namespace fl::cli {
namespace {

// What --relay-proxy alone stands for.
constexpr char kFromEnvironment[] = "env";

}  // namespace

cmdline::FlagSpec RelayProxyFlag() {
  return {"relay-proxy",
          0,
          cmdline::FlagType::kString,
          "Dial the relay through an HTTP proxy (the environment's for the relay URL, or URL)",
          "",
          kFromEnvironment};
}

Result<relay::ProxyChoice> ReadRelayProxy(const cmdline::CommandContext& ctx) {
  relay::ProxyChoice choice;
  auto value = ctx.GetString("relay-proxy");
  // If the option was not typed, the default-constructed choice is returned. A lookup or type
  // failure also returns it, since there is nothing to report to the user.
  if (!value.ok() || !ctx.Changed("relay-proxy")) return choice;
  // A bare --relay-proxy yields kFromEnvironment, so typing --relay-proxy=env means the same
  // thing.
  if (value.value() == kFromEnvironment) {
    choice.source = relay::ProxyChoice::Source::kEnvironment;
    return choice;
  }
  auto proxy = http::ParseProxyURL(value.value());
  if (!proxy) {
    // The password stays off the screen.
    return cmdline::InvalidArgument(forward::StripPassword(value.value()), "--relay-proxy",
                                    proxy.error());
  }
  choice.source = relay::ProxyChoice::Source::kGiven;
  choice.given = std::move(proxy.value());
  return choice;
}

}  // namespace fl::cli
