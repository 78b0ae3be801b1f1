#include "platform/std_descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fl::platform {

int WriteBytes(int fd, std::string_view data) {
  // A socket is sent to without SIGPIPE, so that a peer that has gone is an
  // EPIPE here rather than the end of a process that does not ignore it.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = -1;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void CloseDescriptor(int fd) {
  ::close(fd);
}

void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is this one; it stays open for the process.
      (void)::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  }
}

}  // namespace fl::platform
