// Validity test and re-indentation of JSON text, for showing bodies.
#pragma once

#include <string>
#include <string_view>

namespace fl::json {

// Whether `text` is exactly one JSON value (RFC 8259), surrounding whitespace
// allowed. Bytes of invalid UTF-8 inside strings are accepted; nesting deeper
// than 10000 levels is not.
bool IsValid(std::string_view text);

// Re-indents valid JSON with two blanks per level: every member and element
// on its own line, ": " after keys, empty {} and [] kept compact, whitespace
// between tokens replaced, leading whitespace dropped, whitespace after the
// value kept, scalars copied exactly. Input that is not valid is returned
// unchanged.
std::string Indent(std::string_view valid_json);

}  // namespace fl::json
