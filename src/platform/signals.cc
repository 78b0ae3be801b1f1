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

void OnSignal(int sig) {
  const int saved = errno;
  if (g_arrived.exchange(true)) {
    // The second one: end the process as this signal does by default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

void Subscribe() {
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

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_interrupt) {
  Subscribe();
  thread_ = std::jthread([on_interrupt = std::move(on_interrupt)](std::stop_token stop) {
    // Wakes up now and then as well as on the pipe: runtimes that defer
    // signal handlers until a blocking call returns (ThreadSanitizer does)
    // would otherwise never run the handler that fills the pipe.
    while (!g_arrived.load()) {
      if (stop.stop_requested()) return;
      pollfd p{g_pipe[0], POLLIN, 0};
      ::poll(&p, g_pipe[0] >= 0 ? 1 : 0, 100);
    }
    on_interrupt();
  });
}

InterruptWatcher::~InterruptWatcher() {
  thread_.request_stop();
  thread_.join();
}

void IgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace fl::platform
