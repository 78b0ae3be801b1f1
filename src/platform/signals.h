// Waiting for the interrupt (Ctrl+C) or termination signal.
#pragma once

namespace fl::platform {

// From construction on, SIGINT and SIGTERM no longer end the process; they
// are remembered instead. Further signals after the first are dropped, so a
// second Ctrl+C cannot cut a shutdown short. The subscription stays for the
// rest of the process.
class InterruptWaiter {
 public:
  InterruptWaiter();
  // Blocks until one of the two signals has arrived since construction.
  void Wait();
};

}  // namespace fl::platform
