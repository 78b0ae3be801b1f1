#include "cli/handlers.h"
#include "cli/process_state.h"
#include "config/config.h"

namespace fl::cli {

// Only the local token is dropped; nothing is revoked at the gateway.
Status RunLogout(const App&, cmdline::CommandContext&) {
  if (Status cleared = config::ClearToken(); !cleared) {
    return Error::Wrap("failed to clear token: ", cleared.error());
  }
  StdoutPrinter().Line("✔ Logged out. Token cleared.");
  return Status::Ok();
}

}  // namespace fl::cli
