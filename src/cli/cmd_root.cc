#include <ostream>

#include "cli/handlers.h"
#include "cli/onboard.h"

namespace fl::cli {

Status RunRoot(const App& app, cmdline::CommandContext& ctx) {
  // Words can reach the root only after "--": show the help instead.
  if (!ctx.args().empty()) {
    ctx.out() << ctx.Help();
    return Status::Ok();
  }
  return Onboard(app, ctx);
}

}  // namespace fl::cli
