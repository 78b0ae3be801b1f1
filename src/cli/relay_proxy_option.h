// The --relay-proxy option of listen: how the session's relay is dialled.
#pragma once

#include "base/error.h"
#include "cmdline/command.h"
#include "cmdline/flags.h"
#include "relay/proxy_choice.h"

namespace fl::cli {

// The option declaration, for the command tree. Alone it takes the
// environment's proxy; with "=URL", that proxy.
cmdline::FlagSpec RelayProxyFlag();

// Reads --relay-proxy: not given, directly; alone, the proxy the environment
// names for the relay's URL (known once the session exists); with a URL,
// that proxy. A URL that is not a usable http proxy is an option error,
// reported before anything connects.
Result<relay::ProxyChoice> ReadRelayProxy(const cmdline::CommandContext& ctx);

}  // namespace fl::cli
