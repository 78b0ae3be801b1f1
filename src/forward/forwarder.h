// Sends one relayed delivery to its endpoint (or the local fallback target)
// and captures the outcome. Safe to call from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/headers.h"
#include "relay/message.h"

namespace fl::forward {

// Outcome of one forward; a success exactly when `error` is empty.
struct ForwardResult {
  int64_t status = 0;
  HeaderMap headers;  // first value of each response header
  std::string body;   // at most 65,536 bytes
  int64_t duration_ms = 0;
  std::string error;  // "LOCAL_TIMEOUT", "CONNECTION_REFUSED", "NETWORK_ERROR: ..." or
                      // "BUILD_REQUEST_ERROR: ..."
};

class Forwarder {
 public:
  // `timeout` above `cap` is lowered to `cap`; zero or less means no limit.
  // No proxy, no compression, at most 100 idle pooled connections, each
  // closed after 90 s idle.
  Forwarder(std::string host, int64_t port, std::chrono::nanoseconds timeout,
            std::chrono::nanoseconds cap = std::chrono::seconds(60));
  // Fails the forwards still running and waits until every Forward call has
  // returned; no thread outlives the forwarder.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Set by the owner before the first forward, read-only afterwards.
  std::string host;
  int64_t port;
  std::chrono::nanoseconds timeout;
  std::string session_id;
  std::string path_prefix;
  HeaderMap extra_headers;

  // The absolute URL this delivery is sent to.
  std::string TargetURL(const relay::RelayRequest& delivery) const;
  // Sends the delivery under the caller's deadline; never fails as an
  // operation: failures are described in the result.
  ForwardResult Forward(const Context& ctx, const relay::RelayRequest& delivery) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A forwarder with the fixed 60-second cap on its timeout.
std::unique_ptr<Forwarder> NewForwarder(std::string host, int64_t port,
                                        std::chrono::nanoseconds timeout);

// Form encoding of a query map: pairs sorted by key, "&"-joined.
std::string EncodeQuery(const HeaderMap& query);

}  // namespace fl::forward
