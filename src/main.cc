/*
 * Builds the default options and, in builds with FL_TEST_SEAMS, lets FERNLOOP_TEST_TIMINGS
 * override their timings, exiting with 2 when that fails. It then hands control to the CLI.
 */
#include <cstdlib>
#include <iostream>

#include "cli/app.h"

int main(int argc, char** argv) {
  fl::cli::MainOptions options;
#ifdef FL_TEST_SEAMS
  // Test build only: shortened time limits from the environment.
  if (const char* def = std::getenv("FERNLOOP_TEST_TIMINGS"); def != nullptr) {
    if (fl::Status st = fl::cli::ApplyTimingOverrides(def, options.timings); !st) {
      std::cerr << "FERNLOOP_TEST_TIMINGS: " << st.error().message() << "\n";
      return 2;
    }
  }
#endif
  return fl::cli::Main(argc, argv, options);
}
