/*
 * ReadLineBytes pulls bytes one at a time through terminal_os and applies the editing rules.
 * ReadSecretLine runs it under an EchoOff guard.
 */
#include "platform/terminal.h"

#include "platform/terminal_os.h"

namespace fl::platform {

Result<std::string> ReadLineBytes(int fd) {
  const char line_end = terminal_os::LineEnd();
  std::string line;
  for (;;) {
    char b = 0;
    auto read = terminal_os::ReadByte(fd, &b);
    if (!read) return read.error();
    if (!*read) {
      if (!line.empty()) return line;
      return Error("EOF");
    }
    if (b == line_end) return line;
    switch (b) {
      case '\b':
      case 0x7f:
        if (!line.empty()) line.pop_back();
        break;
      // The platform's own line end is handled above, so only the other byte reaches this case.
      case '\n':
      case '\r':
        break;
      default:
        line += b;
    }
  }
}

Result<std::string> ReadSecretLine(int fd) {
  // The guard lives until the function returns, so echo is restored even when the read fails.
  auto guard = EchoOff::Disable(fd);
  if (!guard.ok()) return guard.error();
  return ReadLineBytes(fd);
}

}  // namespace fl::platform
