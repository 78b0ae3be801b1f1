// A general-purpose HTTP/1.1 client for one request at a time, as the
// gateway API client and the connectivity checks use it: TLS verified,
// redirects followed, connections reused, proxies taken from the environment.
// It runs its own engine on the calling thread; calls from several threads
// take turns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "http/engine.h"

namespace fl::http {

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;               // sent in this order, names as given
  std::optional<std::string> body;  // none: the request has no body
};

struct Response {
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

struct ClientOptions {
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

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks that a request can be sent at all: a valid method, an absolute
  // URL without control characters, header names and values that cannot
  // inject further header lines. Do() checks the same.
  static Status Validate(const Request& request);

  // Sends the request under the client's time limit and the caller's deadline
  // and cancellation, whichever comes first. Fails when no response arrived
  // (kTimeout / kCancelled for limits and cancellation); a failure while
  // reading the body is reported in Response::read_error instead.
  Result<Response> Do(const Context& ctx, const Request& request) const;

 private:
  ClientOptions options_;
  mutable std::mutex mu_;  // one request at a time on the engine below
  mutable boost::asio::io_context ioc_;
  std::unique_ptr<Engine> engine_;
};

// Host (without brackets) and port ("" when not given) of an absolute URL.
Status UrlHostPort(const std::string& url, std::string* host, std::string* port);

}  // namespace fl::http
