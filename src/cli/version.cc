/*
 * Returns version, build-date and compiler text, with fallbacks used when the build defines no
 * values.
 */
#include "cli/version.h"

// Both are set by the build (see CMakeLists.txt).
#ifndef FL_VERSION
#define FL_VERSION "0.0.0"
#endif
#ifndef FL_BUILD_DATE
#define FL_BUILD_DATE "unknown"
#endif

namespace fl::cli {

std::string Version() {
  return FL_VERSION;
}

std::string BuildDate() {
  return FL_BUILD_DATE;
}

std::string RuntimeVersion() {
#if defined(__clang__)
  std::string compiler = "clang++ " __clang_version__;
#elif defined(__GNUC__)
  std::string compiler = "g++ " __VERSION__;
#else
  std::string compiler = "c++";
#endif
  // For __cplusplus 202002, 202002 / 100 is 2020, and 2020 % 100 is 20, which gives "(C++20)".
  return compiler + " (C++" + std::to_string(__cplusplus / 100 % 100) + ")";
}

}  // namespace fl::cli
