// Gateway failures: an envelope whose code is not 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace fl::api {

// The gateway's code for an invalid or expired login token.
inline constexpr int64_t kCodeTokenInvalid = 4002;

// An APIError: kind ErrorKind::kApi, code() the envelope's code, message
// "API error <code>: <message>". Callers find it through any wrapping with
// err.Find(ErrorKind::kApi).
Error APIError(int64_t code, std::string_view message);

}  // namespace fl::api
