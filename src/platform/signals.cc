#include "platform/signals.h"

#include "platform/signals_os.h"

namespace fl::platform {

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt) {
  signals_os::Subscribe();
  thread_ = std::jthread([on_interrupt = std::move(on_interrupt)](std::stop_token stop) {
    // Wakes up now and then as well as on a signal, to see the stop request.
    while (signals_os::First() == 0) {
      if (stop.stop_requested()) return;
      signals_os::Wait(std::chrono::milliseconds(100));
    }
    on_interrupt();
  });
}

InterruptWatcher::~InterruptWatcher() {
  thread_.request_stop();
  thread_.join();
}

int InterruptWatcher::Arrived() const {
  return signals_os::First();
}

}  // namespace fl::platform
