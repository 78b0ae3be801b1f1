// The parts of an absolute http(s) URL that a request needs: where to
// connect, what to put in the Host header and the request line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fl::http {

struct UrlParts {
  std::string scheme;    // lower-case
  std::string userinfo;  // as written, without "@"; empty when none
  std::string host;      // without IPv6 brackets, letter case as written
  std::string port;      // as written; empty when the URL names none
  std::string target;    // path and query as written, "/" when the path is empty
  // The port to connect to: `port`, or the scheme's default.
  std::string EffectivePort() const;
  // The Host header: host (in brackets when it holds ':') and the port when
  // the URL names one.
  std::string HostHeader() const;
};

// Splits an absolute URL; the fragment is dropped. Errors name the fault:
// "no host part in the URL", "bad port number", "malformed URL" (a control
// character or blank in the authority).
Result<UrlParts> SplitUrl(std::string_view url);

}  // namespace fl::http
