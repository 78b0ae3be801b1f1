/*
 * On Windows, finds the parent process from a process snapshot and ends the program with advice
 * when that parent is explorer.exe. Elsewhere GuardAgainstDesktopShell is empty. The snapshot is
 * walked twice: first to find this process's parent id, then to find the executable name under
 * that id.
 */
#include "platform/shell_guard.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: tlhelp32.h depends on it.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#endif

namespace fl::platform {

#ifdef _WIN32
namespace {

// The executable name of the parent process, or "" when unknown.
std::wstring ParentProcessName() {
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return L"";
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  DWORD parent = 0;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  std::wstring name;
  if (found) {
    // dwSize is set again before the second walk, as Process32FirstW expects it filled in.
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        name = entry.szExeFile;
        break;
      }
    }
  }
  // Reached on every path after the snapshot was created, so the handle is always closed.
  CloseHandle(snapshot);
  return name;
}

}  // namespace

void GuardAgainstDesktopShell() {
  // The comparison is exact and case-sensitive.
  if (ParentProcessName() != L"explorer.exe") return;
  std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
             stderr);
  std::fflush(stderr);
  // The pause leaves the message on screen before the console window closes.
  Sleep(5000);
  std::exit(1);
}
#else
void GuardAgainstDesktopShell() {}
#endif

}  // namespace fl::platform
