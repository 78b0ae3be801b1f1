// Process resource limits.
#pragma once

namespace fl::platform {

// Raises the soft limit on open descriptors to the hard limit. Every
// forward in flight holds a connection and a wake-up socket pair, and a
// slow endpoint can have a thousand forwards in flight; the common soft
// limit of 1,024 would refuse most of them. Failure leaves the limit as it
// was.
void RaiseOpenFileLimit();

}  // namespace fl::platform
