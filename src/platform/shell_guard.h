// Refuses to run when the program was started by double-clicking it in the
// Windows desktop shell, where its console would vanish at once.
#pragma once

namespace fl::platform {

// On Windows, when the parent process is "explorer.exe": prints the advice
// on standard error, waits 5 seconds and ends the process with status 1.
// Elsewhere it does nothing.
void GuardAgainstDesktopShell();

}  // namespace fl::platform
