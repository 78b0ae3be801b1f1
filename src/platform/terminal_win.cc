#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iterator>

#include "platform/terminal.h"
#include "platform/terminal_os.h"
#include "platform/windows_text.h"

namespace fl::platform {
namespace {

// What the console handler needs to restore echo when Ctrl+C ends the
// process during a prompt: the console keeps its mode after the process is
// gone. Written only while no guard is active.
struct EchoState {
  HANDLE console = INVALID_HANDLE_VALUE;
  DWORD saved = 0;
};
EchoState g_echo_state;
std::atomic<bool> g_echo_claimed{false};
std::atomic<bool> g_echo_active{false};

BOOL WINAPI RestoreEchoOnEvent(DWORD) {
  if (g_echo_active.load()) SetConsoleMode(g_echo_state.console, g_echo_state.saved);
  return FALSE;  // the next handler, or the default one, goes on
}

HANDLE StdHandle(DWORD which) {
  return GetStdHandle(which);
}

}  // namespace

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(StdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool StdinIsCharDevice() {
  const HANDLE h = StdHandle(STD_INPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  return GetFileType(h) == FILE_TYPE_CHAR;
}

namespace {

// The console belongs to the shell that started the program and keeps its
// settings after the program ends: what SetUpConsole changed is put back
// when the process exits normally.
class ConsoleSettings {
 public:
  ConsoleSettings() : output_cp_(GetConsoleOutputCP()) {
    for (size_t i = 0; i < std::size(kStreams); ++i) {
      has_mode_[i] = GetConsoleMode(StdHandle(kStreams[i]), &modes_[i]) != 0;
    }
  }
  ~ConsoleSettings() {
    if (output_cp_ != 0) SetConsoleOutputCP(output_cp_);
    for (size_t i = 0; i < std::size(kStreams); ++i) {
      if (has_mode_[i]) SetConsoleMode(StdHandle(kStreams[i]), modes_[i]);
    }
  }
  ConsoleSettings(const ConsoleSettings&) = delete;
  ConsoleSettings& operator=(const ConsoleSettings&) = delete;

 private:
  static constexpr DWORD kStreams[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  UINT output_cp_;
  DWORD modes_[2] = {};
  bool has_mode_[2] = {};
};

}  // namespace

void SetUpConsole() {
  // Saved once, before the first change, and restored at exit.
  static const ConsoleSettings saved;
  SetConsoleOutputCP(CP_UTF8);
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = StdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode) != 0) {
      // Refused by consoles older than Windows 10; colour then stays off.
      SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
  // std::cout and stdio write the same bytes as the descriptor writers.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

Result<std::unique_ptr<EchoOff>> EchoOff::Disable(int fd) {
  const HANDLE console = HandleOf(fd);
  DWORD saved = 0;
  if (GetConsoleMode(console, &saved) == 0) return Error(WindowsErrorText(GetLastError()));
  bool expected = false;
  if (!g_echo_claimed.compare_exchange_strong(expected, true)) {
    return Error("terminal echo is already switched off");
  }
  g_echo_state.console = console;
  g_echo_state.saved = saved;
  SetConsoleCtrlHandler(RestoreEchoOnEvent, TRUE);
  g_echo_active.store(true);
  // Line input stays on: the console then hands over a line when Enter is
  // pressed, with its carriage return and line feed.
  if (SetConsoleMode(console, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) == 0) {
    const DWORD err = GetLastError();
    g_echo_active.store(false);
    SetConsoleCtrlHandler(RestoreEchoOnEvent, FALSE);
    g_echo_claimed.store(false);
    return Error(WindowsErrorText(err));
  }
  return std::make_unique<EchoOff>(Key(), fd);
}

EchoOff::~EchoOff() {
  SetConsoleMode(g_echo_state.console, g_echo_state.saved);
  g_echo_active.store(false);
  SetConsoleCtrlHandler(RestoreEchoOnEvent, FALSE);
  g_echo_claimed.store(false);
}

namespace terminal_os {

char LineEnd() {
  return '\r';
}

Result<bool> ReadByte(int fd, char* byte) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    return Error(WindowsErrorText(ERROR_INVALID_HANDLE));
  }
  DWORD n = 0;
  if (!ReadFile(h, byte, 1, &n, nullptr)) {
    const DWORD err = GetLastError();
    // The writing end of a pipe has closed: end of input.
    if (err != ERROR_BROKEN_PIPE) return Error(WindowsErrorText(err));
    return false;
  }
  return n == 1;
}

}  // namespace terminal_os

}  // namespace fl::platform
