// The --route option of listen and replay: deliveries under a path prefix
// go to another local service.
#pragma once

#include "base/error.h"
#include "cmdline/command.h"
#include "cmdline/flags.h"
#include "forward/route.h"

namespace fl::cli {

// The option declaration, for the command tree.
cmdline::FlagSpec RouteFlag();

// Reads every --route value, in order. A value that is not a usable route,
// or repeats a prefix, is an option error naming it, reported before
// anything connects.
Result<forward::Routes> ReadRoutes(const cmdline::CommandContext& ctx);

}  // namespace fl::cli
