// The interrupt (Ctrl+C) and termination signals of a serving session, and
// the broken-pipe signal.
#pragma once

#include <functional>
#include <thread>

namespace fl::platform {

// From construction on, SIGINT and SIGTERM no longer end the process: the
// first one calls `on_interrupt` on a thread of the watcher's own. A second
// one ends the process at once, the way that signal does by default, so a
// shutdown that hangs can always be cut short. The subscription stays for
// the rest of the process.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> on_interrupt);
  // Ends the watching thread.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  std::jthread thread_;
};

// A write to a closed pipe fails with EPIPE instead of ending the process,
// so that the program can end in order.
void IgnoreBrokenPipe();

}  // namespace fl::platform
