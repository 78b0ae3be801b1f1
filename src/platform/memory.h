// Handing freed memory back to the operating system.
#pragma once

namespace fl::platform {

// Returns the heap's free memory to the system where the allocator keeps it
// otherwise (glibc's keeps freed blocks of the main arena); elsewhere it
// does nothing. Takes a while: call it outside locks.
void ReturnFreedMemory();

}  // namespace fl::platform
