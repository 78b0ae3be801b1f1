// The secret that every request to the inspector must carry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fl::inspect {

// A fresh random key: 192 bits from OpenSSL's generator, written in the
// URL-safe base64 alphabet without padding (32 characters), so that it goes
// into a URL, a header or an HTML attribute unchanged.
Result<std::string> NewKey();

// Whether `presented` equals `key`, in time that depends only on their
// lengths (a wrong guess does not tell how much of it was right).
bool KeyMatches(std::string_view key, std::string_view presented);

}  // namespace fl::inspect
