/*
 * Keeps the process-wide printer and history as function-local statics built on first use.
 * InitProcessState sets up the console first and then touches both, so both exist before parsing.
 */
#include "cli/process_state.h"

#include <memory>

#include "platform/terminal.h"

namespace fl::cli {

const console::Printer& StdoutPrinter() {
  static const console::Printer printer(
      std::make_shared<console::FdSink>(1),
      console::ColorEnabled(ProcessEnv(), platform::StdoutIsTerminal()));
  return printer;
}

history::History& ProcessHistory() {
  static history::History history(1000);
  return history;
}

void InitProcessState() {
  platform::SetUpConsole();
  StdoutPrinter();
  ProcessHistory();
}

}  // namespace fl::cli
