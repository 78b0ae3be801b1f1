/*
 * Returns argv past the program's name; argc of zero gives none.
 */
#include "platform/arguments.h"

namespace fl::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace fl::platform
