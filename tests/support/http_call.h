// One HTTP/1.1 request to a local endpoint on a connection of its own: what
// the session's forwarder does for a delivery and for its replay, reduced to
// plain http on an IP address. The browser harness calls it on its event
// loop; the simulator's tests and the relay benchmark wait for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/headers.h"

namespace fl::test {

struct CallResult {
  int64_t status = 0;
  std::string reason;  // the reason phrase as received ("OK"), or empty
  HeaderMap headers;   // first value of each response header, names as sent
  std::string body;    // at most 65,536 bytes
  bool body_truncated = false;
  int64_t duration_ms = 0;
  std::string
      error;  // "CONNECTION_REFUSED", "LOCAL_TIMEOUT", "NETWORK_ERROR: ..."; empty on success
  std::string error_code;  // the failure's code alone: "NETWORK_ERROR"; empty on success
};

// Sends `method` to `url` ("http://127.0.0.1:3000/path?q") with exactly these
// headers (names kept as given; Host and Content-Length added when absent)
// and body; `done` is called once, on `ex`, within `timeout`.
void HttpCall(boost::asio::any_io_executor ex, std::string method, const std::string& url,
              const HeaderMap& headers, std::string body, std::chrono::milliseconds timeout,
              std::function<void(CallResult)> done);

// The same call on an event loop of its own; returns its result.
CallResult HttpCall(std::string method, const std::string& url, const HeaderMap& headers,
                    std::string body, std::chrono::milliseconds timeout);

}  // namespace fl::test
