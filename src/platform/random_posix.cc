/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than were asked
 * for.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace fl::platform {

Status FillRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call is retried. Any other failure returns the errno text.
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace fl::platform
