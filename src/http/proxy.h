// Which proxy, if any, a request goes through: the rules of Go's
// http.ProxyFromEnvironment.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace fl::http {

// The proxy URL to use for a request to scheme://host:port, or "" for a
// direct connection: HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy
// for http (upper case first), NO_PROXY/no_proxy exceptions ("*", domains and
// their subdomains, IPs, CIDR ranges, optional ":port"), and never for
// localhost or loopback addresses. `host` has no brackets; `port` is empty
// for the scheme default. An empty `env` reads the process environment.
std::string ProxyForURL(std::string_view scheme, std::string_view host, std::string_view port,
                        const EnvLookup& env);

}  // namespace fl::http
