// The hint that tells a user without a usable login how to get a session.
#pragma once

#include <string_view>

#include "console/printer.h"

namespace fl::cli {

// Prints the two plain lines that follow a missing or rejected login: log
// in with a debug token to `goal` ("login" when there is none, "refresh your
// login" when the gateway refused it), or pass one for a single session.
void PrintLoginHint(const console::Printer& out, std::string_view goal);

}  // namespace fl::cli
