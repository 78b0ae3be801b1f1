/*
 * Implements the listen command. It loads the configuration and reads the output, relay-proxy and
 * route options. It can then exchange a --token or --key for a one-time login. Last, it fills
 * session::ListenOptions from the options, falling back to configuration values, and hands
 * everything to RunListenSession. A login changes the configuration in memory and writes it back
 * only when --save is set.
 */
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "cli/handlers.h"
#include "cli/listen_session.h"
#include "cli/login_exchange.h"
#include "cli/login_hint.h"
#include "cli/process_state.h"
#include "cli/relay_proxy_option.h"
#include "cli/route_option.h"
#include "config/config.h"
#include "session/listen_options.h"

namespace fl::cli {

Status RunListen(const App& app, cmdline::CommandContext& ctx) {
  auto loaded = config::Load();
  if (!loaded) return Error::Wrap("failed to load config: ", loaded.error());
  config::Config& cfg = **loaded;
  // Checked before anything connects.
  auto output = ReadOutputOptions(ctx);
  if (!output) return output.error();
  const console::Printer& out = HumanPrinter(output->format);
  auto relay_proxy = ReadRelayProxy(ctx);
  if (!relay_proxy) return relay_proxy.error();
  auto routes = ReadRoutes(ctx);
  if (!routes) return routes.error();

  // An option that cannot be read is treated as empty, the same as one that was not given.
  const std::string key = ctx.GetString("key").ok() ? ctx.GetString("key").value() : "";
  const std::string token = ctx.GetString("token").ok() ? ctx.GetString("token").value() : "";
  auto save_flag = ctx.GetBool("save");
  const bool save = save_flag.ok() && save_flag.value();

  // With neither credential given, the stored token must exist; the one-time login does not need
  // one.
  if (!token.empty() || !key.empty()) {
    // A one-time login: a debug token wins over an API key.
    auto login = ExchangeCredential(app, cfg, token, key);
    if (!login) {
      return Error::Wrap(
          !token.empty() ? "login with --token failed: " : "login with --key failed: ",
          login.error());
    }
    ApplyLogin(cfg, login.value());
    if (save) {
      Status saved = config::Save(cfg);
      if (!saved) return Error::Wrap("failed to save config: ", saved.error());
      out.Line("✔ Config saved.");
    }
  } else if (cfg.token.empty()) {
    out.Error("Not authenticated.");
    PrintLoginHint(out, "login");
    return Error("not authenticated");
  }

  session::ListenOptions options;
  auto port = ctx.GetInt("port");
  // Each setting below takes the option when it is present and non-zero or non-empty, and
  // otherwise the configuration value; --name and --path-prefix have no configured fallback.
  options.port = port.ok() && port.value() != 0 ? port.value() : cfg.default_port;
  auto host = ctx.GetString("host");
  options.host = host.ok() && !host.value().empty() ? host.value() : cfg.default_host;
  auto name = ctx.GetString("name");
  options.name = name.ok() ? name.value() : "";
  auto project = ctx.GetString("project-id");
  options.project_id = project.ok() && !project.value().empty() ? project.value() : cfg.project_id;
  auto timeout = ctx.GetDuration("timeout");
  // request_timeout_ms goes through milliseconds into nanoseconds, so 1500 becomes 1,500,000,000
  // ns.
  options.timeout =
      timeout.ok() && timeout.value().count() != 0
          ? timeout.value()
          : std::chrono::nanoseconds(std::chrono::milliseconds(cfg.request_timeout_ms));
  auto no_reconnect = ctx.GetBool("no-reconnect");
  options.no_reconnect = no_reconnect.ok() && no_reconnect.value();
  auto prefix = ctx.GetString("path-prefix");
  options.path_prefix = prefix.ok() ? prefix.value() : "";
  auto headers = ctx.GetStringList("header");
  // When the header list cannot be read, extra_headers keeps its default.
  if (headers.ok()) options.extra_headers = session::ParseHeaders(headers.value());

  // routes and relay_proxy are moved out; this function does not use them again.
  options.routes = std::move(routes.value());
  options.target_tls = output->target_tls;
  options.relay_proxy = std::move(relay_proxy.value());
  return RunListenSession(app, cfg, options, *output);
}

}  // namespace fl::cli
