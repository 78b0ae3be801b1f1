/*
 * Implements GatewayApi by passing each of its three calls unchanged to one api::Client, which is
 * built from the configured endpoint and token.
 */
#include "session/gateway_api.h"

#include "api/client.h"

namespace fl::session {

namespace {

class ClientGatewayApi : public GatewayApi {
 public:
  ClientGatewayApi(std::string endpoint, std::string token, api::ClientOptions options)
      : client_(std::move(endpoint), std::move(token), std::move(options)) {}

  Result<api::CreateSessionResponse> CreateSession(
      const Context& ctx, const api::CreateSessionRequest& request) const override {
    return client_.CreateSession(ctx, request);
  }
  Status CloseSession(const Context& ctx, const std::string& session_id) const override {
    return client_.CloseSession(ctx, session_id);
  }
  Status Heartbeat(const Context& ctx, const std::string& session_id) const override {
    return client_.Heartbeat(ctx, session_id);
  }

 private:
  const api::Client client_;
};

}  // namespace

std::unique_ptr<GatewayApi> NewClientGatewayApi(const config::Config& cfg, const Timings& timings) {
  api::ClientOptions options;
  // Only the overall API limit from timings goes into the client options; the rest stay
  // default-constructed.
  options.timeout = timings.api_overall;
  return std::make_unique<ClientGatewayApi>(cfg.endpoint, cfg.token, std::move(options));
}

}  // namespace fl::session
