/*
 * Rebuilds the arguments from the wide command line as UTF-8, skipping the program's name, and
 * falls back to argv when that line cannot be split.
 */
#include <windows.h>
// windows.h first: shellapi.h depends on it.
#include <shellapi.h>

#include <memory>

#include "platform/arguments.h"
#include "platform/windows_text.h"

namespace fl::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  // LocalFree releases the array CommandLineToArgvW allocated.
  std::unique_ptr<LPWSTR, HLOCAL (*)(HLOCAL)> wide(CommandLineToArgvW(GetCommandLineW(), &count),
                                                   [](HLOCAL p) { return LocalFree(p); });
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(wide.get()[i]));
  return args;
}

}  // namespace fl::platform
