// The names of ReplaceFile's temporary files: ".<name>.tmp-" and six
// letters or digits, hidden beside the file they replace (a rename or move
// replaces atomically only within one file system) and never taken for a
// configuration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fl::platform {

// How many letters or digits follow the prefix.
inline constexpr size_t kTempRandomChars = 6;

// ".<base name of target>.tmp-": what every temporary file of `target`
// starts with.
std::string TempPrefix(const std::string& target);

// Whether `name` is `prefix` and kTempRandomChars letters or digits.
bool IsTempName(std::string_view name, std::string_view prefix);

}  // namespace fl::platform
