// The signals that ask a server process to stop, waited for on the main
// thread (the gateway simulator's).
#pragma once

namespace fl::platform {

// Interrupt and termination (on Windows: Ctrl+C, Ctrl+Break, closing the
// console window) are taken from construction on and no longer end the
// process; Wait returns once one has arrived.
class StopSignals {
 public:
  // Construct before any thread starts: the signals are blocked in every
  // thread, so that only Wait sees them.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until a stop signal arrives.
  void Wait();
};

}  // namespace fl::platform
