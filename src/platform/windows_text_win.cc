/*
 * Implements the UTF-8/UTF-16 conversions and the Windows error and handle helpers declared in
 * windows_text.h. Widen and Narrow each call the system converter twice, first to size the output
 * and then to fill it. WindowsErrorText builds on Narrow, and the other helpers stand alone.
 */
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "platform/windows_text.h"

namespace fl::platform {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With a null buffer and size 0 the call returns only the needed length; the second call fills a
  // string of exactly that length, so no terminator is kept.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate buf with LocalAlloc, so it is released
  // with LocalFree.
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a full stop and CR LF: "Access is denied.\r\n" is trimmed to "Access is
  // denied" and then lower-cased to "access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // A code with no system text still gets a reason, e.g. "windows error 12345".
  if (text.empty()) return "windows error " + std::to_string(code);
  text[0] = AsciiLower(text[0]);
  return text;
}

int ErrnoOf(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

unsigned long WriteToHandle(void* h, std::string_view data, size_t* written) {
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit DWORD count, so chunks are capped at 2^30 bytes; a 3 GiB view goes
    // out as three 1 GiB writes.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return GetLastError();
    // The count is added to, not set, so the caller starts it at zero.
    if (written != nullptr) *written += n;
    // Only the bytes actually written are dropped, so a short write is continued with the rest.
    data.remove_prefix(n);
  }
  return 0;
}

void* HandleOf(int fd) {
  // A negative descriptor is never asked about: the C runtime treats that
  // as a programming error.
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // _get_osfhandle returns the handle as an integer, or -1 (equal to INVALID_HANDLE_VALUE) when
  // the descriptor has none.
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace fl::platform
