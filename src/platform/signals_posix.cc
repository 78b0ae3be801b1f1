#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX, for sigaction and kill
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/signals_os.h"

namespace fl::platform {
namespace {

// A self-pipe: the handler may only do async-signal-safe work. The pipe lives
// for the rest of the process so that a late signal never writes into a
// descriptor number that was reused.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_first{0};  // the first signal caught; 0: none yet

// Ends the process as `sig` does by default; async-signal-safe. Raised in
// the handler, the signal is delivered as the handler returns.
void RaiseDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void OnSignal(int sig) {
  const int saved = errno;
  int none = 0;
  if (!g_first.compare_exchange_strong(none, sig)) {
    // A second one. Hang-ups repeat on their own and are dropped.
    if (sig != SIGHUP) RaiseDefault(sig);
    errno = saved;
    return;
  }
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

namespace signals_os {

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
    // Started under nohup, hang-ups stay ignored: the program is meant to
    // outlive its terminal.
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) {
      ::sigaction(SIGHUP, &sa, nullptr);
    }
  });
}

int First() {
  return g_first.load();
}

// The watcher wakes up now and then as well as on the pipe: runtimes that
// defer signal handlers until a blocking call returns (ThreadSanitizer does)
// would otherwise never run the handler that fills the pipe.
void Wait(std::chrono::milliseconds limit) {
  pollfd p{g_pipe[0], POLLIN, 0};
  ::poll(&p, g_pipe[0] >= 0 ? 1 : 0, static_cast<int>(limit.count()));
}

}  // namespace signals_os

void InterruptWatcher::EndAsSignalled() const {
  const int sig = g_first.load();
  if (sig == 0) return;
  RaiseDefault(sig);
  // The signal is delivered before raise returns; should it not have ended
  // the process, end it with the status a shell shows for it.
  std::_Exit(128 + sig);
}

void IgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace fl::platform
