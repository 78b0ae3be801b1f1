/*
 * Trades a debug token or an API key for a gateway login token, then copies the result into the
 * configuration held in memory. Saving it is left to the caller.
 */
#include "cli/login_exchange.h"

namespace fl::cli {

Result<api::LoginResponse> ExchangeCredential(const App& app, const config::Config& cfg,
                                              const std::string& debug_token,
                                              const std::string& api_key) {
  api::ClientOptions options;
  options.timeout = app.timings.api_overall;
  const api::Client client(cfg.endpoint, "", options);
  // Any non-empty debug token is used and the API key ignored. Each call gets a fresh Context.
  return !debug_token.empty() ? client.LoginWithToken(Context{}, debug_token)
                              : client.Login(Context{}, api_key);
}

void ApplyLogin(config::Config& cfg, const api::LoginResponse& login) {
  cfg.token = login.token;
  // An empty default project leaves the configured project as it was.
  if (!login.default_project_id.empty()) cfg.project_id = login.default_project_id;
}

}  // namespace fl::cli
