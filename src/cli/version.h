// The build's version values.
#pragma once

#include <string>

namespace fl::cli {

// The release number, e.g. "0.1.3".
std::string Version();
// The build date, as text.
std::string BuildDate();
// The toolchain and runtime that built the program, e.g. "g++ 12.2.0 (C++20)".
std::string RuntimeVersion();

}  // namespace fl::cli
