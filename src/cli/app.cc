#include "cli/app.h"

#include <cstdio>

namespace fl::cli {

int Main(int, char**, const MainOptions&) {
  std::puts("fernloop-cli: under construction");
  return 0;
}

}  // namespace fl::cli
