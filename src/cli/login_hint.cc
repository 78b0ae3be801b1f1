#include "cli/login_hint.h"

namespace fl::cli {

void PrintLoginHint(const console::Printer& out) {
  out.Line("  Run 'fernloop-cli login --token <debug_token>' to login,");
  out.Line("  or 'fernloop-cli listen --token <debug_token> --port 3000' for a one-time session.");
}

}  // namespace fl::cli
