// The program's command tree.
#pragma once

#include <memory>

#include "cli/command.h"

namespace fl::cli {

// The root command `fernloop-cli` with every command and option attached,
// including `help` and `completion`.
std::unique_ptr<Command> NewRootCommand();

}  // namespace fl::cli
