// Parsing of the listen command's option values.
#pragma once

#include <string>
#include <vector>

#include "base/headers.h"

namespace fl::cli {

// "Name:Value" entries split at the first colon, neither part trimmed; an
// entry without a colon is skipped; a later entry replaces an earlier one of
// exactly the same name.
HeaderMap ParseHeaders(const std::vector<std::string>& entries);

}  // namespace fl::cli
