// The command handlers, one source file each (cmd_<name>.cc).
#pragma once

#include "base/error.h"
#include "cli/command.h"

namespace fl::cli {

// fernloop-cli with no command: help, or the interactive onboarding.
Status RunRoot(CommandContext& ctx);
Status RunListen(CommandContext& ctx);
Status RunLogin(CommandContext& ctx);
Status RunLogout(CommandContext& ctx);
Status RunReplay(CommandContext& ctx);
Status RunStatus(CommandContext& ctx);
Status RunDoctor(CommandContext& ctx);
Status RunVersion(CommandContext& ctx);

}  // namespace fl::cli
