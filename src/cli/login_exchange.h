// The login exchange that login, listen's one-time login and the onboarding
// share: a CLI debug token (or an API key) for a gateway login token.
#pragma once

#include <string>

#include "api/client.h"
#include "base/error.h"
#include "cli/handlers.h"
#include "config/config.h"

namespace fl::cli {

// Asks the gateway at the configuration's endpoint for a login token; a
// debug token wins over an API key. The error is the client's, unwrapped.
Result<api::LoginResponse> ExchangeCredential(const App& app, const config::Config& cfg,
                                              const std::string& debug_token,
                                              const std::string& api_key);

// Puts a login into the configuration in memory: the login token, and the
// default project when the gateway named one.
void ApplyLogin(config::Config& cfg, const api::LoginResponse& login);

}  // namespace fl::cli
