// What HTTP allows in a method, a header name and a header value, the
// canonical form of header names used on the wire, and the name of a method
// in error texts.
#pragma once

#include <string>
#include <string_view>

namespace fl::http {

// True for the token characters of HTTP (letters, digits, !#$%&'*+-.^_`|~).
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);
// A header value without control characters other than horizontal tab.
bool ValidHeaderValue(std::string_view v);
// First letter and every letter after "-" upper-case, the others lower-case;
// a name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// How a method is named in transport errors: "POST" -> "Post".
std::string MethodLabel(std::string_view method);

}  // namespace fl::http
