// What InterruptWatcher (signals.cc) asks of the operating system, in
// signals_posix.cc and signals_win.cc.
#pragma once

#include <chrono>

namespace fl::platform::signals_os {

// Routes the signals (or console events) that end a session to the
// watcher, once for the process.
void Subscribe();

// The first signal that arrived, or 0 while none has.
int First();

// Waits until a signal arrives or `limit` has passed; may wake early.
void Wait(std::chrono::milliseconds limit);

}  // namespace fl::platform::signals_os
