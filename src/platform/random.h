// Unpredictable bytes from the operating system, for secrets.
#pragma once

#include <span>

#include "base/error.h"

namespace fl::platform {

// Fills `out` from the system's cryptographic random source.
Status FillRandom(std::span<unsigned char> out);

}  // namespace fl::platform
