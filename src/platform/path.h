// Lexical handling of file paths with the platform's separator, and where
// the user's home directory is named.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fl::platform {

// The separator that paths are joined with ('/', or '\' on Windows).
char PathSeparator();

// Whether `c` separates path elements: '/', and on Windows '\' as well.
bool IsPathSeparator(char c);

// The length of the volume at the front of `path`: on Windows a drive
// ("C:") or a share ("\\server\share"), elsewhere always 0.
size_t VolumeLength(std::string_view path);

// Lexical clean-up of a path: repeated and trailing separators dropped, "."
// and ".." resolved; "." for an empty path. On Windows both separators are
// taken and a drive ("C:") or share prefix is kept.
std::string CleanPath(const std::string& path);

// Joins the non-empty elements with the separator and cleans the result;
// "" when all are empty.
std::string JoinPath(std::initializer_list<std::string> elems);

// The environment variable that holds the user's home directory ("HOME",
// or "USERPROFILE" on Windows).
std::string_view HomeVariable();

}  // namespace fl::platform
