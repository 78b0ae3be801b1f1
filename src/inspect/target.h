// The parts of an HTTP request target ("/events?key=abc") that the
// inspector looks at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fl::inspect {

// The path: everything before the first '?' or '#'.
std::string_view TargetPath(std::string_view target);

// The value of the first query parameter called `name`, with %XX escapes
// and '+' decoded; nullopt when the parameter is absent.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

}  // namespace fl::inspect
