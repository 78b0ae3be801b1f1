#include "platform/memory.h"

namespace fl::platform {

// The Windows heap decommits large free blocks by itself.
void ReturnFreedMemory() {}

}  // namespace fl::platform
