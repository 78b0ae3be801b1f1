/*
 * Prints two indented lines. Only the first varies, ending with `goal` and a comma.
 */
#include "cli/login_hint.h"

#include <string>

namespace fl::cli {

void PrintLoginHint(const console::Printer& out, std::string_view goal) {
  out.Line("  Run 'fernloop-cli login --token <debug_token>' to " + std::string(goal) + ",");
  out.Line("  or 'fernloop-cli listen --token <debug_token> --port 3000' for a one-time session.");
}

}  // namespace fl::cli
