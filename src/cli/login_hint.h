// The hint that tells a user with no saved login how to get a session.
#pragma once

#include "console/printer.h"

namespace fl::cli {

// Prints the two plain lines that follow "Not authenticated." when a
// session has no token: log in with a debug token, or pass one for a
// single session.
void PrintLoginHint(const console::Printer& out);

}  // namespace fl::cli
