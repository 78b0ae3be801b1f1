/*
 * Blocks SIGINT and SIGTERM in the constructing thread, so threads started afterwards inherit the
 * mask. Wait then takes one of them with sigwait.
 */
#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX, for sigaction and kill

#include "platform/stop_signals.h"

namespace fl::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignals::Wait() {
  const sigset_t set = StopSet();
  int sig = 0;
  // The number stored in sig is not used: either signal ends the wait.
  sigwait(&set, &sig);
}

}  // namespace fl::platform
