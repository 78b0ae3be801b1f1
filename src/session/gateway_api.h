// The gateway calls of one debug session, behind an interface: the real one
// goes through the API client to the configured endpoint, a test hands in
// its own to see which calls were made and to fail any of them as it likes.
#pragma once

#include <memory>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timings.h"
#include "config/config.h"

namespace fl::session {

class GatewayApi {
 public:
  virtual ~GatewayApi() = default;
  // POST /api/cli/sessions.
  virtual Result<api::CreateSessionResponse> CreateSession(
      const Context& ctx, const api::CreateSessionRequest& request) const = 0;
  // POST /api/cli/sessions/<id>/close.
  virtual Status CloseSession(const Context& ctx, const std::string& session_id) const = 0;
  // POST /api/cli/sessions/<id>/heartbeat; called from the heartbeat's thread.
  virtual Status Heartbeat(const Context& ctx, const std::string& session_id) const = 0;
};

// The gateway at the configured endpoint with the configured token, every
// call within the overall API limit of `timings`.
std::unique_ptr<GatewayApi> NewClientGatewayApi(const config::Config& cfg, const Timings& timings);

}  // namespace fl::session
