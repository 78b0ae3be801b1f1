#include "platform/limits.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace fl::platform {

void RaiseOpenFileLimit() {
#ifndef _WIN32
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  // An unlimited hard limit is not accepted for descriptors; the soft limit
  // then stays as it was.
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
#endif
}

}  // namespace fl::platform
