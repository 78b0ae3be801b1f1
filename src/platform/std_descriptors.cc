#include "platform/std_descriptors.h"

#include <fcntl.h>

#include <cerrno>

namespace fl::platform {

void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is this one; it stays open for the process.
      (void)::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  }
}

}  // namespace fl::platform
