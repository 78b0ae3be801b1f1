#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/std_descriptors.h"
#include "platform/windows_text.h"

namespace fl::platform {

int WriteBytes(int fd, std::string_view data) {
  // Straight to the handle: the C runtime's text mode would turn each line
  // feed into a carriage return and line feed, and a console takes UTF-8
  // bytes whole (SetUpConsole chose its code page).
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return EBADF;
  const DWORD err = WriteToHandle(h, data);
  return err == 0 ? 0 : ErrnoOf(err);
}

void CloseDescriptor(int fd) {
  _close(fd);
}

void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    const HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
      // The lowest free number is this one; it stays open for the process.
      (void)_open("NUL", _O_RDONLY | _O_NOINHERIT);
    }
  }
}

}  // namespace fl::platform
