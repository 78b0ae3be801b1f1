#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <semaphore>

#include "platform/signals.h"
#include "platform/signals_os.h"

namespace fl::platform {
namespace {

// The console's handler runs on a thread of its own and reaches no object;
// these live for the rest of the process, as the handler's registration does.
std::atomic<int> g_first{0};  // the signal the first event stands for; 0: none yet

std::binary_semaphore& Wakeup() {
  static std::binary_semaphore wakeup(0);
  return wakeup;
}

// The C runtime's numbers for the console's events.
int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    default:
      return SIGTERM;  // the window closed, the user logged off, shutdown
  }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int sig = SignalOf(event);
  int none = 0;
  if (!g_first.compare_exchange_strong(none, sig)) {
    // A second Ctrl+C or Ctrl+Break ends the process at once, with the
    // status the console's default handling gives (which Wine does not).
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(STATUS_CONTROL_C_EXIT);
    return TRUE;
  }
  Wakeup().release();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process when this handler returns (or after a few
    // seconds); until then the session shuts down in order, and the
    // process's own exit ends this thread.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

namespace signals_os {

void Subscribe() {
  static std::once_flag once;
  std::call_once(once, [] {
    Wakeup();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  });
}

int First() {
  return g_first.load();
}

void Wait(std::chrono::milliseconds limit) {
  (void)Wakeup().try_acquire_for(limit);
}

}  // namespace signals_os

void InterruptWatcher::EndAsSignalled() const {
  if (g_first.load() == 0) return;
  // The status with which the console's default handling ends a process.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Writes to a closed pipe fail with an error on Windows; there is no signal.
void IgnoreBrokenPipe() {}

}  // namespace fl::platform
