#include <ostream>

#include "cli/handlers.h"
#include "cli/version.h"

namespace fl::cli {

Status RunVersion(CommandContext& ctx) {
  ctx.out() << "FernLoop CLI v" << Version() << "\n"
            << "Build: " << BuildDate() << "\n"
            << "Runtime: " << RuntimeVersion() << "\n";
  return Status::Ok();
}

}  // namespace fl::cli
