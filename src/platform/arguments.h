// The program's command-line arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace fl::platform {

// The arguments after the program's name. Here they are `argv` as given;
// on Windows they are read from the wide command line (GetCommandLineW),
// since `argv` holds them in the ANSI code page, which may not hold them
// at all.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace fl::platform
