/*
 * Fills the whole buffer with a single BCryptGenRandom call on the system's preferred generator.
 */
#include <windows.h>
// windows.h first: bcrypt.h depends on it.
#include <bcrypt.h>

#include "platform/random.h"

namespace fl::platform {

Status FillRandom(std::span<unsigned char> out) {
  const NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // A negative NTSTATUS marks a failure.
  if (st < 0) return Error("BCryptGenRandom failed");
  return Status::Ok();
}

}  // namespace fl::platform
