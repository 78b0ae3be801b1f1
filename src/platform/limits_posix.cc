#include <sys/resource.h>

#include "platform/limits.h"

namespace fl::platform {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  // An unlimited hard limit is not accepted for descriptors; the soft limit
  // then stays as it was.
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace fl::platform
