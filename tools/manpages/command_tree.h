// The program's command tree as the page generator sees it. The generator
// reaches the command-line framework through the names declared here only,
// so a change of the framework's home touches this file alone.
#pragma once

#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/version.h"
#include "cmdline/command.h"
#include "cmdline/flags.h"

namespace fl::manpages {

using Command = cmdline::Command;
using CommandContext = cmdline::CommandContext;
using FlagState = cmdline::FlagState;
using FlagType = cmdline::FlagType;
using cmdline::TypeWord;

// A fresh tree of the program, exactly as `fernloop-cli` builds it.
inline std::unique_ptr<Command> ProgramTree() {
  return cli::NewRootCommand();
}
// The release number, e.g. "0.1.3".
inline std::string ProgramVersion() {
  return cli::Version();
}
// The build date, e.g. "2026-07-11".
inline std::string ProgramDate() {
  return cli::BuildDate();
}

}  // namespace fl::manpages
