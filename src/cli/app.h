// Entry of the command-line program.
#pragma once

#include "base/timings.h"

namespace fl::cli {

struct MainOptions {
  Timings timings;  // the fixed limits; only the test build shortens them
};

// Runs one command line and returns the process exit status.
int Main(int argc, char** argv, const MainOptions& options);

}  // namespace fl::cli
