#include "platform/terminal.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/terminal_os.h"

namespace fl::platform {
namespace {

// What the signal handler needs to restore the terminal. A signal handler
// can reach no object, so this one process-wide slot is unavoidable; it is
// written only while no guard is active and read by the handler only while
// `g_echo_active` is set.
struct EchoState {
  int fd = -1;
  termios saved{};
  struct sigaction old_int {};
  struct sigaction old_term {};
};
EchoState g_echo_state;
std::atomic<bool> g_echo_claimed{false};
volatile std::sig_atomic_t g_echo_active = 0;

extern "C" void RestoreEchoAndReraise(int sig) {
  if (g_echo_active != 0) ::tcsetattr(g_echo_state.fd, TCSANOW, &g_echo_state.saved);
  // Die with the default action once this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

bool StdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool StdinIsCharDevice() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void SetUpConsole() {}

Result<std::unique_ptr<EchoOff>> EchoOff::Disable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Error(ErrnoText(errno));
  bool expected = false;
  if (!g_echo_claimed.compare_exchange_strong(expected, true)) {
    return Error("terminal echo is already switched off");
  }
  g_echo_state.fd = fd;
  g_echo_state.saved = saved;

  struct sigaction sa {};
  sa.sa_handler = RestoreEchoAndReraise;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_echo_state.old_int);
  ::sigaction(SIGTERM, &sa, &g_echo_state.old_term);

  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The handler may restore from here on; set before the change so a signal
  // arriving right after it still finds the saved state.
  g_echo_active = 1;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    const int err = errno;
    g_echo_active = 0;
    ::sigaction(SIGINT, &g_echo_state.old_int, nullptr);
    ::sigaction(SIGTERM, &g_echo_state.old_term, nullptr);
    g_echo_claimed.store(false);
    return Error(ErrnoText(err));
  }
  return std::make_unique<EchoOff>(Key(), fd);
}

EchoOff::~EchoOff() {
  ::tcsetattr(fd_, TCSANOW, &g_echo_state.saved);
  g_echo_active = 0;
  ::sigaction(SIGINT, &g_echo_state.old_int, nullptr);
  ::sigaction(SIGTERM, &g_echo_state.old_term, nullptr);
  g_echo_claimed.store(false);
}

namespace terminal_os {

char LineEnd() {
  return '\n';
}

Result<bool> ReadByte(int fd, char* byte) {
  for (;;) {
    const ssize_t n = ::read(fd, byte, 1);
    if (n >= 0) return n == 1;
    if (errno != EINTR) return Error(ErrnoText(errno));
  }
}

}  // namespace terminal_os

}  // namespace fl::platform
