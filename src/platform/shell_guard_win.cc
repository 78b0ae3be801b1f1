#include <windows.h>
// windows.h first: tlhelp32.h depends on it.
#include <tlhelp32.h>

#include <cstdlib>
#include <string>

#include "platform/shell_guard.h"
#include "platform/std_descriptors.h"

namespace fl::platform {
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
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        name = entry.szExeFile;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return name;
}

}  // namespace

void GuardAgainstDesktopShell() {
  // Exactly this name: a renamed or differently cased shell is not taken
  // for it.
  if (ParentProcessName() != L"explorer.exe") return;
  (void)WriteBytes(
      kStderr, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  Sleep(5000);
  std::exit(1);
}

}  // namespace fl::platform
