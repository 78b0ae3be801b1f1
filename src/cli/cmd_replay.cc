/*
 * Implements the replay command: it resends one recorded request, picked by the id argument, to a
 * local target and prints the result as text, a compact line or JSON. The request comes from the
 * in-process history when the record still holds its bodies, and otherwise from the gateway.
 * --body or --body-file can replace the body. Forwarding goes through a BlockingForwarder with a
 * deadline taken from the timeout. The command returns Ok even when the forward fails and leaves
 * the failure in the output.
 */
#include <cstring>
#include <optional>

#include "api/client.h"
#include "base/context.h"
#include "cli/handlers.h"
#include "cli/listen_session.h"
#include "cli/output_options.h"
#include "cli/process_state.h"
#include "cli/route_option.h"
#include "config/config.h"
#include "forward/blocking_forwarder.h"
#include "forward/target.h"
#include "platform/file.h"
#include "platform/std_descriptors.h"
#include "session/compact_view.h"
#include "session/event_json.h"

namespace fl::cli {
namespace {

// now + d, or no deadline at all when that lies beyond what the clock can
// hold (a huge --timeout must not wrap around into the past).
std::optional<Clock::time_point> DeadlineAfter(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  // Only a positive d is checked against the room left before time_point::max(); a zero or
  // negative d gives a deadline at or before now.
  if (d > std::chrono::nanoseconds::zero() &&
      d > std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// Bytes that are already the final output (JSON, or a rendered line).
void WriteStdout(std::string_view bytes) {
  // Goes to the standard output descriptor directly, not through the printer used for
  // human-readable lines.
  console::FdSink(platform::kStdout).Write(bytes);
}

}  // namespace

Status RunReplay(const App& app, cmdline::CommandContext& ctx) {
  auto output = ReadOutputOptions(ctx);
  if (!output) return output.error();
  auto routes = ReadRoutes(ctx);
  if (!routes) return routes.error();
  const console::Printer& out = HumanPrinter(output->format);
  auto loaded = config::Load();
  if (!loaded) return Error::Wrap("failed to load config: ", loaded.error());
  const config::Config& cfg = **loaded;

  if (cfg.token.empty()) {
    out.Error("Not authenticated.");
    // One line, not PrintLoginHint: replay has no one-time token option.
    out.Line("  Run 'fernloop-cli login --token <token>' to login.");
    return Error("not authenticated");
  }

  auto body_opt = ctx.GetString("body");
  auto body_file = ctx.GetString("body-file");
  auto port_opt = ctx.GetInt("port");
  auto host_opt = ctx.GetString("host");
  auto timeout_opt = ctx.GetDuration("timeout");
  // All five options are read before any is checked; the first failure in this order is returned.
  if (!body_opt) return body_opt.error();
  if (!body_file) return body_file.error();
  if (!port_opt) return port_opt.error();
  if (!host_opt) return host_opt.error();
  if (!timeout_opt) return timeout_opt.error();

  // The file is read before the gateway is asked, so a typo costs no call.
  std::string new_body = *body_opt;
  // When both are given, the file's contents replace --body.
  if (!body_file->empty()) {
    auto data = platform::ReadFile(*body_file);
    if (!data) {
      out.Error("Failed to read body file: {}", data.error().message());
      return Error::Wrap("read body file: ", data.error());
    }
    new_body = std::move(*data);
  }

  // A port of 0, an empty host or a zero timeout falls back to the configured default;
  // request_timeout_ms is taken as milliseconds.
  const int64_t port = *port_opt != 0 ? *port_opt : cfg.default_port;
  const std::string host = !host_opt->empty() ? *host_opt : cfg.default_host;
  const std::chrono::nanoseconds timeout =
      timeout_opt->count() != 0 ? *timeout_opt : std::chrono::milliseconds(cfg.request_timeout_ms);

  const std::string& id = ctx.args().at(0);
  wire::RelayRequest request;
  std::optional<history::RequestRecord> record = ProcessHistory().Get(id);
  // A record whose bodies the history let go of is fetched again instead.
  if (record && record->request && !record->bodies_dropped) {
    request = *record->request;
  } else {
    api::ClientOptions options;
    options.timeout = app.timings.api_overall;
    const api::Client client(cfg.endpoint, cfg.token, options);
    auto detail = client.GetRequest(Context::WithTimeout(app.timings.get_request), id);
    if (!detail) {
      out.Error("Request not found locally or on gateway: {}", detail.error().message());
      return Error::Wrap("get request: ", detail.error());
    }
    request.request_id = id;
    request.method = detail->method;
    request.path = detail->path;
    request.headers = detail->headers;
    request.body = detail->body;
  }
  // An empty replacement cannot be told apart from none, so the recorded body is kept.
  if (!new_body.empty()) request.body = std::move(new_body);

  if (output->format == Format::kText) {
    out.Info("Replaying: {} {} [{}]", request.method, request.path, id);
  }

  forward::Options target;
  target.host = host;
  target.port = port;
  target.timeout = timeout;
  target.routes = std::move(routes.value());
  target.tls = output->target_tls;
  // Shown in place of the path on a compact line when a route chose it.
  const std::string routed_target = forward::MatchRoute(target.routes, request.path) != nullptr
                                        ? forward::TargetURL(target, request)
                                        : std::string();
  // routed_target is computed above because target is moved into the forwarder here.
  forward::BlockingForwarder forwarder(std::move(target), app.timings.forward_cap);
  Context fctx;
  // The timeout is given both to the target options and, as an absolute deadline, to the forward's
  // context.
  fctx.deadline = DeadlineAfter(timeout);
  const forward::ForwardResult result = forwarder.Forward(fctx, request);
  // The finish time is taken after the forward returns and is the timestamp used in the JSON and
  // compact output.
  const auto finished = std::chrono::system_clock::now();
  if (output->format == Format::kJson) {
    // The JSON record gets the configuration's redact_headers setting.
    WriteStdout(session::FinishedJson(finished, "replay", id, result, cfg.redact_headers));
    return Status::Ok();
  }
  if (output->format == Format::kCompact) {
    WriteStdout(session::CompactLine(out.color(), finished, request, result, routed_target));
    return Status::Ok();
  }
  // A forward failure is reported as one error line but still returns Ok.
  if (result.failure) {
    out.ResponseError(
        fmt::format("{} {} [{}] — {}", request.method, request.path, id, result.failure->Text()));
    return Status::Ok();
  }
  out.Request(request.method, request.path, id);
  out.Response(result.status, result.duration_ms);
  return Status::Ok();
}

}  // namespace fl::cli
