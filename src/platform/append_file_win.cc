#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "platform/append_file.h"
#include "platform/append_file_os.h"
#include "platform/windows_text.h"

namespace fl::platform {

namespace {

constexpr char kNotRegular[] = "not a regular file";

// Whether the last byte of a file of `size` bytes is a line break; true
// when it cannot be read (a file open for writing only).
bool EndsWithLineBreak(HANDLE h, LONGLONG size) {
  if (size == 0) return true;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>((size - 1) & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
  char last = '\n';
  DWORD n = 0;
  if (!ReadFile(h, &last, 1, &n, &at) || n != 1) return true;
  return last == '\n';
}

bool IsNulDevice(const std::string& path) {
  const std::string lower = AsciiLower(path);
  return lower == "nul" || lower == "\\\\.\\nul";
}

bool SizeOf(HANDLE h, LONGLONG& size) {
  LARGE_INTEGER li{};
  if (!GetFileSizeEx(h, &li)) return false;
  size = li.QuadPart;
  return true;
}

}  // namespace

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t) {
  // The null device takes everything, as /dev/null does elsewhere.
  if (IsNulDevice(path)) {
    const int fd = _open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return Error(std::strerror(errno));
    return AppendFile(fd);
  }
  // Appending access alone makes every write land at the end, whoever else
  // writes; read access, where the file grants it, is only for a look at
  // its last byte.
  const std::wstring wide = Widen(path);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | GENERIC_READ, kShare,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShare, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return Error(WindowsErrorText(GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Error(std::strerror(EMFILE));
  }
  AppendFile file(fd);
  // Checked on the handle: a pipe or a device opened by that name is no
  // file to append records to.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error(kNotRegular);
  }
  LONGLONG size = 0;
  if (!SizeOf(h, size)) return Error(WindowsErrorText(GetLastError()));
  if (!EndsWithLineBreak(h, size)) {
    static const std::string kLineBreak = "\n";
    if (int err = AppendWhole(fd, {&kLineBreak, 1}); err != 0) return Error(std::strerror(err));
  }
  return file;
}

// A disk file: whether it was opened for appending cannot be asked of the
// handle, and a single writer's cut-back is right either way.
bool IsAppendedFile(int fd) {
  const HANDLE h = HandleOf(fd);
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_DISK;
}

namespace append_file_os {

Written WriteChunks(int fd, std::span<const std::string> chunks) {
  const HANDLE h = HandleOf(fd);
  Written w;
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    w.error = EBADF;
    return w;
  }
  for (const auto& c : chunks) {
    if (const DWORD err = WriteToHandle(h, c, &w.bytes); err != 0) {
      w.error = ErrnoOf(err);
      return w;
    }
    w.whole = w.bytes;
  }
  return w;
}

int FileSize(int fd, int64_t* size) {
  LONGLONG n = 0;
  if (!SizeOf(HandleOf(fd), n)) return ErrnoOf(GetLastError());
  *size = n;
  return 0;
}

void CutBack(int fd, int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end);
}

}  // namespace append_file_os

}  // namespace fl::platform
