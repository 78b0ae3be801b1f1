// fl-launcher: starts the program its command line names, waits for it and
// ends with its exit status. Copied under another name (explorer.exe), it
// is the parent process a test wants the program to see.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain() {
  // The command line after this program's own name, as typed.
  const wchar_t* line = GetCommandLineW();
  bool quoted = false;
  for (; *line != L'\0'; ++line) {
    if (*line == L'"') quoted = !quoted;
    if (!quoted && (*line == L' ' || *line == L'\t')) break;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  if (*line == L'\0') {
    std::fputws(L"usage: fl-launcher PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::wstring command(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fwprintf(stderr, L"fl-launcher: cannot start %ls (error %lu)\n", command.c_str(),
                  GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
