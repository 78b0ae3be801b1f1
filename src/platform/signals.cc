#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace fl::platform {
namespace {

// A self-pipe: the handler may only do async-signal-safe work. The pipe lives
// for the rest of the process so that a late signal never writes into a
// descriptor number that was reused.
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char b = 1;
  // Non-blocking: once the one slot that matters is filled, drop the rest.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

InterruptWaiter::InterruptWaiter() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void InterruptWaiter::Wait() {
  if (g_pipe[0] < 0) {
    ::pause();
    return;
  }
  const int flags = ::fcntl(g_pipe[0], F_GETFL);
  ::fcntl(g_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
  char b;
  while (::read(g_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace fl::platform
