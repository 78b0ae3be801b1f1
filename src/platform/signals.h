// The signals that end a session (Ctrl+C, termination, a closed terminal),
// and the broken-pipe signal.
#pragma once

#include <functional>
#include <thread>

namespace fl::platform {

// From construction on, SIGINT, SIGTERM and SIGHUP no longer end the
// process: the first one calls `on_interrupt` on a thread of the watcher's
// own. A second SIGINT or SIGTERM ends the process at once, the way that
// signal does by default, so a shutdown that hangs can always be cut short.
// A second SIGHUP is dropped: a terminal that goes away often sends more than
// one (the shell passes its own on, the kernel sends another when the shell
// exits), and nobody is left there to ask for haste. Hang-ups that were
// ignored when the program started (nohup) stay ignored. On Windows the
// console's events take the same path: Ctrl+C and Ctrl+Break as SIGINT,
// closing the window (or logging off) as SIGTERM, which Windows follows
// with the end of the process a few seconds later. The subscription stays
// for the rest of the process.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_interrupt);
  // Ends the watching thread.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The first signal that arrived, or 0 while none has.
  int Arrived() const;
  // Ends the process the way the first signal that arrived ends it by
  // default (as though it had never been caught). Without one, does nothing.
  void EndAsSignalled() const;

 private:
  std::jthread thread_;
};

// A write to a closed pipe fails with EPIPE instead of ending the process,
// so that the program can end in order.
void IgnoreBrokenPipe();

}  // namespace fl::platform
