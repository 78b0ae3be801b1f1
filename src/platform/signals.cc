#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace fl::platform {
namespace {

// A self-pipe: the handler may only do async-signal-safe work. The pipe lives
// for the rest of the process so that a late signal never writes into a
// descriptor number that was reused.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_arrived{false};

void OnSignal(int) {
  const int saved = errno;
  g_arrived.store(true);
  const char b = 1;
  // Non-blocking: once the one slot that matters is filled, drop the rest.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

InterruptWaiter::InterruptWaiter() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without the pipe the flag alone is polled.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void InterruptWaiter::Wait() {
  // Wakes up now and then as well as on the pipe: runtimes that defer
  // signal handlers until a blocking call returns (ThreadSanitizer does)
  // would otherwise never run the handler that fills the pipe.
  while (!g_arrived.load()) {
    pollfd p{g_pipe[0], POLLIN, 0};
    ::poll(&p, g_pipe[0] >= 0 ? 1 : 0, 100);
  }
}

}  // namespace fl::platform
