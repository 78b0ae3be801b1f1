#include <string>

#include <fmt/format.h>

#include "api/client.h"
#include "cli/handlers.h"
#include "cli/login_exchange.h"
#include "cli/process_state.h"
#include "config/config.h"

namespace fl::cli {
namespace {

// Key identifiers are shown shortened: enough to tell keys apart.
std::string ShortKeyId(const std::string& key_id) {
  if (key_id.size() > 8) return key_id.substr(0, 8) + "...";
  return key_id;
}

std::string StringOption(const cmdline::CommandContext& ctx, std::string_view name) {
  auto v = ctx.GetString(name);
  return v.ok() ? v.value() : std::string();
}

}  // namespace

Status RunLogin(const App& app, cmdline::CommandContext& ctx) {
  const std::string api_key = StringOption(ctx, "api-key");
  const std::string token = StringOption(ctx, "token");
  const std::string endpoint = StringOption(ctx, "endpoint");
  if (api_key.empty() && token.empty()) return Error("--token is required");

  auto loaded = config::Load();
  if (!loaded) return Error::Wrap("failed to load config: ", loaded.error());
  config::Config& cfg = **loaded;

  // The endpoint is kept even when the login below fails, so that the next
  // attempt goes to the same gateway.
  if (!endpoint.empty()) {
    cfg.endpoint = endpoint;
    if (Status saved = config::Save(cfg); !saved) {
      return Error::Wrap("failed to save endpoint: ", saved.error());
    }
  }

  // A debug token wins over an API key. The failure texts name only the
  // endpoint: the credential must never be printed.
  const bool by_token = !token.empty();
  auto login = ExchangeCredential(app, cfg, token, api_key);
  if (!login) {
    const char* hint = by_token ? "the debug token is active" : "the API key is valid";
    return Error::WithCause(fmt::format("login failed: {}\n  Make sure {} and the gateway is "
                                        "running at {}",
                                        login.error().message(), hint, cfg.endpoint),
                            login.error());
  }
  const api::LoginResponse& resp = login.value();
  ApplyLogin(cfg, resp);
  if (Status saved = config::Save(cfg); !saved) {
    return Error::Wrap("failed to save config: ", saved.error());
  }

  const console::Printer& out = StdoutPrinter();
  console::Block block = out.NewBlock();
  block.Line("✔ Login successful. Config saved to {}/config.yaml", config::GetConfigDir());
  if (by_token) {
    if (!resp.scope_type.empty()) block.Line("  Scope: {}", resp.scope_type);
  } else {
    if (!resp.app_id.empty()) block.Line("  App: {}", resp.app_id);
    if (!resp.key_id.empty()) block.Line("  Key: {}", ShortKeyId(resp.key_id));
  }
  out.Write(block);
  return Status::Ok();
}

}  // namespace fl::cli
