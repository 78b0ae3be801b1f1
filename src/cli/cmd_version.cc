#include <ostream>
#include <string>

#include "cli/handlers.h"
#include "cli/version.h"

namespace fl::cli {

Status RunVersion(const App&, cmdline::CommandContext& ctx) {
  // One write: standard output flushes after every insertion.
  const std::string text = "FernLoop CLI v" + std::string(Version()) +
                           "\nBuild: " + std::string(BuildDate()) +
                           "\nRuntime: " + std::string(RuntimeVersion()) + "\n";
  ctx.out() << text;
  return Status::Ok();
}

}  // namespace fl::cli
