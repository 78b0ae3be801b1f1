// Resolving a redirect's Location against the URL that answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fl::http {

// Resolves `ref` (a redirect's Location) against the absolute URL `base` by
// the reference resolution of RFC 3986 (dot segments removed, the fragment
// taken from `ref` only). The result is written as the URL of the next
// request: lower-case scheme, "/" for an empty path, blanks as %20 and
// non-ASCII bytes as lower-case %xx in path, query and fragment, an empty
// query or fragment dropped, the port as a plain number; user information
// and host stay as written. Nothing when either is not an http or https URL
// with a host, or holds a control character or a malformed authority.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace fl::http
