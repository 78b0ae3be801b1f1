// The few objects that live for the whole process: the console printer on
// standard output (its colour decision is taken once, at start-up) and the
// request history of capacity 1000 that listen fills and replay and status
// read. Main creates both before the command line is parsed.
#pragma once

#include "console/printer.h"
#include "history/history.h"

namespace fl::cli {

// The printer on standard output; one write per primitive or block.
const console::Printer& StdoutPrinter();
// The process-wide request history.
history::History& ProcessHistory();
// Creates both; called once from Main before parsing.
void InitProcessState();

}  // namespace fl::cli
