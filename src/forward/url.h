// URL parsing and writing with the semantics endpoints see from the gateway:
// a parsed endpoint URL keeps its user information, host, port and raw query,
// and the path is written with a fixed percent-encoding set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"

namespace fl::forward {

// A parsed absolute URL. Only what forwarding needs is kept.
struct Url {
  std::string scheme;  // lower-case
  std::string opaque;  // text after "scheme:" when no "//" follows
  bool has_userinfo = false;
  std::string username;  // unescaped
  bool has_password = false;
  std::string password;   // unescaped
  std::string host;       // authority without user information: host[:port], brackets kept
  std::string path;       // unescaped
  std::string raw_query;  // as written, without "?"
  std::string fragment;   // unescaped; never written

  // The host name: `host` without port and without IPv6 brackets.
  std::string Hostname() const;
  // scheme://[userinfo@]host/path[?query]; the path gets a leading "/" when
  // missing and is percent-encoded, blanks in the query become %20, no
  // fragment is written.
  std::string String() const;
};

// Parses `text` the way an HTTP client parses a request URL. Errors read
// like `parse "<text>": <reason>`.
Result<Url> ParseURL(std::string_view text);

// The base URL of the local fallback target: http://host:port, with the host
// in brackets when it holds a ":".
Url FallbackURL(std::string_view host, int64_t port);

// The delivery's endpoint URL when it is usable: it parses, has a host name
// and its scheme is http or https (any letter case). The result has a
// lower-case scheme and no fragment.
std::optional<Url> ParseEndpointURL(std::string_view text);

// Percent-encodes a path: letters, digits and -._~/:@,;$&+= stay.
std::string EscapePath(std::string_view path);

// Form-encodes one key or value: letters, digits and -._~ stay, a space
// becomes "+".
std::string QueryEscape(std::string_view s);

// The URL with any password replaced by "***", for messages.
std::string StripPassword(std::string_view url);

}  // namespace fl::forward
