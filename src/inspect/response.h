// The answers of the inspector and the headers that every one of them
// carries.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace fl::inspect {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// Everything the page loads comes from the inspector itself: its one
// script and one style sheet, its feed and its fetch calls; nothing inline,
// no other host, no plug-ins, no frames, no form targets.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Adds the headers of every answer: the policy above, no content sniffing,
// no Referer (the page's URL holds the key), no framing, no caching, no
// embedding by other origins. No answer grants a CORS permission.
void AddSecurityHeaders(http::fields& fields);

// A complete answer with these headers and a Content-Length.
Response MakeResponse(http::status status, std::string_view content_type, std::string body,
                      unsigned version, bool keep_alive);

// A text/plain answer of one line ("forbidden: missing or wrong key").
Response TextResponse(http::status status, std::string_view line, unsigned version,
                      bool keep_alive);

// {"error":"..."}: how a JSON request is told why it failed.
std::string ErrorJson(std::string_view message);

}  // namespace fl::inspect
