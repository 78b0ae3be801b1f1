// The command handlers, one source file each (cmd_<name>.cc).
#pragma once

#include "base/error.h"
#include "base/timings.h"
#include "cmdline/command.h"

namespace fl::cli {

// What every handler gets besides its command line: the program's fixed
// time limits (only the test build shortens them).
struct App {
  Timings timings;
};

// fernloop-cli with no command: help, or the interactive onboarding.
Status RunRoot(const App& app, cmdline::CommandContext& ctx);
Status RunListen(const App& app, cmdline::CommandContext& ctx);
Status RunLogin(const App& app, cmdline::CommandContext& ctx);
Status RunLogout(const App& app, cmdline::CommandContext& ctx);
Status RunReplay(const App& app, cmdline::CommandContext& ctx);
Status RunStatus(const App& app, cmdline::CommandContext& ctx);
Status RunDoctor(const App& app, cmdline::CommandContext& ctx);
Status RunVersion(const App& app, cmdline::CommandContext& ctx);

}  // namespace fl::cli
