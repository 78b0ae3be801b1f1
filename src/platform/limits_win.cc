#include "platform/limits.h"

namespace fl::platform {

// Sockets on Windows are handles, which have no per-process limit to raise.
void RaiseOpenFileLimit() {}

}  // namespace fl::platform
