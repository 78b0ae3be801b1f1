#include <windows.h>

#include <semaphore>

#include "platform/stop_signals.h"

namespace fl::platform {
namespace {

// The console's handler reaches no object; it lives for the process, as the
// handler's registration does.
std::binary_semaphore& Arrived() {
  static std::binary_semaphore arrived(0);
  return arrived;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      Arrived().release();
      // Windows ends the process once this returns from a close event; the
      // main thread is given the time to stop in order first.
      if (event == CTRL_CLOSE_EVENT) Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopSignals::StopSignals() {
  Arrived();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void StopSignals::Wait() {
  Arrived().acquire();
}

}  // namespace fl::platform
