// A small HTTP/1.1 client over libcurl, shared by the gateway API client and
// the connectivity checks. It behaves like a general-purpose client: TLS
// verified, redirects followed, connections reused, proxies taken from the
// environment. One HttpClient may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fl::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // sent in this order, names as given
  std::optional<std::string> body;  // none: the request has no body
};

struct HttpResponse {
  int status = 0;
  std::string reason;      // the reason phrase as received ("OK")
  HeaderList headers;      // of the final response, in arrival order
  std::string body;        // at most the client's body cap
  bool truncated = false;  // the body was longer than the cap and was cut
  // Set when the headers arrived but the body could not be read whole; the
  // body then holds what arrived.
  std::optional<Error> read_error;

  // First value of a header, compared case-insensitively; empty if missing.
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  // Overall limit per request (connect, redirects, body); zero: none.
  std::chrono::milliseconds timeout{30000};
  // Response bodies are cut at this many bytes without an error.
  size_t max_body = 2097152;
  bool follow_redirects = true;
  long max_redirects = 10;
  // Use HTTP(S)_PROXY and NO_PROXY from `env`; otherwise connect directly.
  bool proxy_from_environment = true;
  EnvLookup env;  // empty: the process environment
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks that a request can be sent at all: a valid method, an absolute
  // URL without control characters, header names and values that cannot
  // inject further header lines. Do() checks the same.
  static Status Validate(const HttpRequest& request);

  // Sends the request under the client's time limit and the caller's deadline
  // and cancellation, whichever comes first. Fails when no response arrived
  // (kTimeout / kCancelled for limits and cancellation); a failure while
  // reading the body is reported in HttpResponse::read_error instead.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy URL to use for a request to scheme://host:port, or "" for a
// direct connection, as Go's http.ProxyFromEnvironment decides it:
// HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http (upper
// case first), NO_PROXY/no_proxy exceptions ("*", domains and their subdomains, IPs,
// CIDR ranges, optional ":port"), and never for localhost or loopback
// addresses. `host` has no brackets; `port` is empty for the scheme default.
std::string ProxyForURL(std::string_view scheme, std::string_view host, std::string_view port,
                        const EnvLookup& env);

}  // namespace fl::api
