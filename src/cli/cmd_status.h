// The report of the status command, apart from where its inputs come from.
#pragma once

#include "config/config.h"
#include "console/printer.h"
#include "history/history.h"

namespace fl::cli {

// Prints the login state and, when logged in, a summary of `history`.
void PrintStatus(const console::Printer& out, const config::Config& cfg,
                 const history::History& history);

}  // namespace fl::cli
