/*
 * Implements the doctor command. It loads the configuration, then checks in turn the config file,
 * the token, the endpoint and the local port. Each check prints one success or error line and adds
 * to a failure count. The result is Ok whatever the count, so problems show only in the printed
 * summary, not in the returned status.
 */
#include "base/context.h"
#include "cli/handlers.h"
#include "cli/process_state.h"
#include "cli/version.h"
#include "config/config.h"
#include "http/client.h"
#include "platform/file.h"
#include "platform/tcp_dial.h"

namespace fl::cli {
namespace {

// GET endpoint + "/ping"; any answer counts, so the status is never looked at.
Result<std::chrono::milliseconds> PingEndpoint(const std::string& endpoint,
                                               std::chrono::milliseconds limit) {
  // Only whether the exchange succeeds matters: no body is kept and redirects are followed, so a
  // ping that redirects still counts as reachable.
  http::ClientOptions options;
  options.timeout = limit;
  options.max_body = 0;  // the body is dropped unread
  options.follow_redirects = true;
  options.proxy_from_environment = true;
  const http::Client client(options);
  http::Request request;
  request.method = "GET";
  request.url = endpoint + "/ping";
  // The elapsed time spans the whole Do call, redirects included; a failed call returns its error
  // instead.
  const auto start = Clock::now();
  auto response = client.Do(Context{}, request);
  if (!response) return response.error();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

Status RunDoctor(const App& app, cmdline::CommandContext& ctx) {
  const console::Printer& out = StdoutPrinter();
  auto loaded = config::Load();
  if (!loaded) return Error::Wrap("failed to load config: ", loaded.error());
  const config::Config& cfg = **loaded;

  auto port_opt = ctx.GetInt("port");
  if (!port_opt) return port_opt.error();
  // A --port of 0 means none was given, so the configured default port is probed.
  const int64_t port = *port_opt != 0 ? *port_opt : cfg.default_port;

  int issues = 0;
  out.Line("FernLoop CLI Doctor");
  out.Line("───────────────────");
  out.Success("Runtime: {}", RuntimeVersion());

  // Shown with a forward slash on every platform.
  const std::string file = config::GetConfigDir() + "/config.yaml";
  if (platform::Exists(file)) {
    out.Success("Config file: {}", file);
  } else {
    out.Error("Config file: {} (not found)", file);
    ++issues;
  }

  if (!cfg.token.empty()) {
    out.Success("Token: configured");
  } else {
    out.Error("Token: not configured");
    ++issues;
  }

  if (cfg.endpoint.empty()) {
    out.Error("Endpoint: not configured");
    ++issues;
  } else if (auto took = PingEndpoint(cfg.endpoint, app.timings.doctor_endpoint); took) {
    out.Success("Endpoint reachable: {} ({}ms)", cfg.endpoint, took->count());
  } else {
    out.Error("Endpoint unreachable: {} ({})", cfg.endpoint, took.error().message());
    ++issues;
  }

  // The port is dialled on the configured default host within the doctor_port limit; a successful
  // connection counts as listening.
  if (platform::DialTcp(cfg.default_host, port, app.timings.doctor_port)) {
    out.Success("Local port {}: listening", port);
  } else {
    out.Error("Local port {}: not listening", port);
    ++issues;
  }

  out.Line("");
  if (issues == 0) {
    out.Success("All checks passed.");
  } else {
    out.Line("  {} issue(s) found.", issues);
  }
  return Status::Ok();
}

}  // namespace fl::cli
