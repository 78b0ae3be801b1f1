// Base64 (RFC 4648, standard alphabet, padded) for the WebSocket accept key
// and for showing recorded bytes in JSON.
#pragma once

#include <string>
#include <string_view>

namespace fl::sim {

// The padded Base64 text of `in`.
std::string Base64(std::string_view in);
// The bytes of Base64 text; characters outside the alphabet (padding, line
// breaks) are skipped.
std::string DecodeBase64(std::string_view in);

}  // namespace fl::sim
