// The program's command tree.
#pragma once

#include <memory>

#include "cli/handlers.h"
#include "cmdline/command.h"

namespace fl::cli {

// The handlers' environment with the fixed time limits.
const App& DefaultApp();

// The root command `fernloop-cli` with every command and option attached,
// including `help` and `completion`.
// `app` must outlive the tree; the default has the fixed time limits.
std::unique_ptr<cmdline::Command> NewRootCommand(const App& app = DefaultApp());

}  // namespace fl::cli
