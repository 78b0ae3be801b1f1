#include "cli/onboard.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/client.h"
#include "base/text.h"
#include "cli/listen_session.h"
#include "cli/login_exchange.h"
#include "cli/process_state.h"
#include "platform/std_descriptors.h"
#include "platform/terminal.h"

namespace fl::cli {
namespace {

constexpr int64_t kFallbackPort = 3000;
constexpr std::string_view kFallbackHost = "127.0.0.1";
constexpr std::chrono::milliseconds kFallbackTimeout{15000};

// Prints `prompt` and reads one line without echo, then ends the prompt
// line whatever the outcome. Echo goes off before the prompt appears, so
// nothing typed as soon as it shows can reach the screen.
Result<std::string> PromptSecret(const console::Printer& out, std::string_view prompt) {
  Result<std::string> line = Error("EOF");
  {
    auto echo_off = platform::EchoOff::Disable(platform::kStdin);
    out.Plain(prompt);
    line = echo_off.ok() ? platform::ReadLineBytes(platform::kStdin)
                         : Result<std::string>(echo_off.error());
  }
  out.Plain("\n");
  return line;
}

// Asks for a debug token, exchanges it for a gateway login token and saves
// that. The typed token itself is never stored or printed.
Status LoginInteractively(const App& app, const console::Printer& out, config::Config& cfg) {
  auto typed = PromptSecret(out, "Paste your CLI Debug Token: ");
  if (!typed) return Error::Wrap("failed to read API key: ", typed.error());
  const std::string debug_token(TrimSpace(typed.value()));
  if (debug_token.empty()) return Error("CLI Debug Token cannot be empty");

  auto login = ExchangeCredential(app, cfg, debug_token, "");
  if (!login) {
    return Error::WithCause(
        fmt::format("login failed: {}\n  Make sure the gateway is running at {}",
                    login.error().message(), cfg.endpoint),
        login.error());
  }
  const api::LoginResponse& resp = login.value();
  ApplyLogin(cfg, resp);
  if (Status saved = config::Save(cfg); !saved) {
    return Error::Wrap("failed to save config: ", saved.error());
  }

  out.Success("Login successful.");
  console::Block block = out.NewBlock();
  if (!resp.app_id.empty()) block.Line("  App: {}", resp.app_id);
  block.Line("  Creating an online CLI Session now.");
  out.Write(block);
  return Status::Ok();
}

}  // namespace

bool IsTerminal() {
  return platform::StdinIsCharDevice();
}

session::ListenOptions OnboardListenOptions(const config::Config& cfg) {
  session::ListenOptions o;
  o.port = cfg.default_port >= 1 && cfg.default_port <= 65535 ? cfg.default_port : kFallbackPort;
  o.host = std::string(TrimSpace(cfg.default_host));
  if (o.host.empty()) o.host = std::string(kFallbackHost);
  o.project_id = cfg.project_id;
  o.timeout = cfg.request_timeout_ms >= 1 ? std::chrono::milliseconds(cfg.request_timeout_ms)
                                          : kFallbackTimeout;
  o.no_reconnect = false;
  return o;
}

Status Onboard(const App& app, cmdline::CommandContext& ctx) {
  // Nobody to ask: behave like --help, touching no configuration.
  if (!IsTerminal()) {
    ctx.out() << ctx.Help();
    return Status::Ok();
  }

  auto loaded = config::Load();
  if (!loaded) return Error::Wrap("failed to load config: ", loaded.error());
  config::Config& cfg = **loaded;

  const console::Printer& out = StdoutPrinter();
  out.Write(out.NewBlock().Line("Welcome to FernLoop CLI").Line(""));

  if (!cfg.token.empty()) {
    // Not checked here: the session start reports an expired token and
    // clears it, and the next onboarding asks again.
    out.Write(out.NewBlock()
                  .Line("Found saved login token.")
                  .Line("  Creating or refreshing your online CLI Session now.")
                  .Line("  If the saved token has expired, the CLI will ask you to login again."));
  } else if (Status st = LoginInteractively(app, out, cfg); !st) {
    return st;
  }

  const session::ListenOptions options = OnboardListenOptions(cfg);
  out.Write(
      out.NewBlock()
          .Line("")
          .Line("Live deliveries use their original Endpoint URL.")
          .Line("Starting immediately. Replay fallback: http://{}:{}", options.host, options.port)
          .Line("  Use 'fernloop-cli listen --host <host> --port <port>' to change the "
                "replay fallback.")
          .Line(""));

  return RunListenSession(app, cfg, options, OutputOptions{});
}

}  // namespace fl::cli
