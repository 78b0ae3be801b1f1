// The interactive onboarding: what fernloop-cli does when started in a
// terminal with no command. It asks for a CLI debug token when none is
// saved, logs in, and goes straight into a debug session.
#pragma once

#include "base/error.h"
#include "cli/handlers.h"
#include "cmdline/command.h"
#include "config/config.h"
#include "session/session.h"

namespace fl::cli {

// Whether standard input is a terminal (any character device counts).
bool IsTerminal();

// The session options of an onboarding session, taken from the
// configuration with safe fallbacks for out-of-range values.
session::ListenOptions OnboardListenOptions(const config::Config& cfg);

// The whole onboarding flow; prints the root help instead when standard
// input is not a terminal.
Status Onboard(const App& app, cmdline::CommandContext& ctx);

}  // namespace fl::cli
