// Request heads whose meaning is in doubt. The inspector reads one value of
// each header it looks at and one way to find a body's end; a head that
// offers two (two Host headers, a transfer coding it cannot decode) is
// refused rather than read one way here and another way elsewhere, and the
// bytes after it are never taken for a request of their own.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>

namespace fl::inspect {

// nullopt when the head is unambiguous, else the line of the 400 answer
// ("bad request: more than one Host header"). Content-Length values that
// differ, and a length beside chunked, are the parser's own errors.
std::optional<std::string> HeadProblem(const boost::beast::http::request_header<>& head);

}  // namespace fl::inspect
