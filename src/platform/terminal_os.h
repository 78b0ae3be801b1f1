// What the line reading of terminal.cc asks of the operating system, in
// terminal_posix.cc and terminal_win.cc.
#pragma once

#include "base/error.h"

namespace fl::platform::terminal_os {

// The byte that ends a line typed at a terminal: a line feed, or a carriage
// return on Windows, whose console sends both.
char LineEnd();

// Reads one byte from `fd` into `byte`: true when one was read, false at
// the end of input; the error in the platform's words.
Result<bool> ReadByte(int fd, char* byte);

}  // namespace fl::platform::terminal_os
