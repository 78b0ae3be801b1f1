#include "cli/app.h"

int main(int argc, char** argv) {
  fl::cli::MainOptions options;
  return fl::cli::Main(argc, argv, options);
}
