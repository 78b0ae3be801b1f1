// Terminal queries and the no-echo secret prompt.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace fl::platform {

// Whether standard output is a terminal that shows ANSI escape sequences
// (on Windows: a console whose virtual-terminal processing is on, as
// SetUpConsole leaves it where the console allows it).
bool StdoutIsTerminal();

// Whether standard input is a character device (a console, a terminal, or
// the null device); false when its status cannot be queried.
bool StdinIsCharDevice();

// Prepares standard output for the program's UTF-8 text and escape
// sequences. Terminals here need nothing. On Windows the console's output
// code page becomes UTF-8, the console interprets escape sequences where it
// allows that, and the C runtime's standard streams stop translating line
// breaks, so every writer puts the same bytes out.
void SetUpConsole();

// Switches echo off on a terminal for its lifetime. While it is active, an
// interrupt or termination signal restores the terminal before the process
// dies with the signal's default action. Only one guard may be active at a
// time.
class EchoOff {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Switches echo off on `fd`; fails when `fd` is no terminal that allows it
  // or another guard is active.
  static Result<std::unique_ptr<EchoOff>> Disable(int fd);
  // Use Disable(); the private key keeps construction to it.
  EchoOff(Key, int fd) : fd_(fd) {}
  ~EchoOff();  // restores the saved settings and signal handlers
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
};

// Reads one line byte by byte without touching the terminal settings:
// backspace (0x08) and DEL (0x7f) remove the last byte collected, the
// platform's end-of-line byte ends the line and is dropped (a line feed; a
// carriage return on Windows, whose console sends both), the other one is
// ignored. End of input after at least one byte ends the line; with nothing
// collected it is an "EOF" failure.
Result<std::string> ReadLineBytes(int fd);

// Reads one line from the terminal on `fd` with echo switched off for the
// duration of the read (ReadLineBytes rules). Failing to switch echo off is a
// read failure.
Result<std::string> ReadSecretLine(int fd);

}  // namespace fl::platform
