// Helpers of the Windows sources (the *_win.cc files here and in http):
// the program's text is UTF-8, Windows' wide APIs take UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fl::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's text for a Windows error code, as a reason: first letter in
// lower case, no closing full stop or line break.
std::string WindowsErrorText(unsigned long code);

// The errno that stands for a Windows error code (EIO when none fits), for
// callers that report descriptor errors with strerror.
int ErrnoOf(unsigned long code);

// Writes all of `data` to the handle `h`, a chunk at a time. `written`,
// when given, counts the bytes written, also when a write fails. Returns 0,
// or the Windows error of the failed write.
unsigned long WriteToHandle(void* h, std::string_view data, size_t* written = nullptr);

// The Windows handle under a C runtime descriptor (INVALID_HANDLE_VALUE
// when there is none).
void* HandleOf(int fd);

}  // namespace fl::platform
