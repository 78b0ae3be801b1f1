#include "cli/session.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "api/client.h"
#include "cli/message_handler.h"
#include "forward/forwarder.h"
#include "platform/limits.h"
#include "platform/signals.h"
#include "relay/connection.h"

namespace fl::cli {
namespace {

// Keeps the session alive at the gateway until stopped.
std::jthread StartApiHeartbeat(const api::Client& client, std::string session_id,
                               const Timings& timings) {
  return std::jthread([&client, session_id = std::move(session_id),
                       period = timings.api_heartbeat_period,
                       call = timings.api_heartbeat_call](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (true) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) return;
      lock.unlock();
      // Nobody could act on a failed heartbeat; the next tick tries again.
      (void)client.Heartbeat(Context::WithTimeout(call, stop), session_id);
    }
  });
}

}  // namespace

Status StartListen(config::Config& cfg, const ListenOptions& options, const SessionEnv& env) {
  // Each forward in flight holds three descriptors; the session may have a
  // thousand in flight.
  platform::RaiseOpenFileLimit();
  const console::Printer& out = *env.out;
  api::ClientOptions client_options;
  client_options.timeout = env.timings.api_overall;
  api::Client client(cfg.endpoint, cfg.token, client_options);

  api::CreateSessionRequest request{options.project_id, options.name, options.host, options.port};
  auto created = client.CreateSession(Context::WithTimeout(env.timings.create_session), request);
  if (!created) {
    const Error& err = created.error();
    const Error* api = err.Find(ErrorKind::kApi);
    if (api != nullptr && api->code() == 4002) {
      out.Error("Login token is invalid or expired.");
      out.Line("  Run 'fernloop-cli login --token <debug_token>' to refresh your login,");
      out.Line(
          "  or 'fernloop-cli listen --token <debug_token> --port 3000' for a one-time session.");
      if (!cfg.token.empty()) {
        cfg.token.clear();
        Status saved = config::Save(cfg);
        if (!saved) {
          out.Warning("Failed to clear expired local token: " + saved.error().message());
        } else {
          out.Line("  Cleared expired local token from local config.");
        }
      }
      return Error::Wrap("login token invalid or expired: ", err);
    }
    out.Error("Failed to create session: " + err.message());
    return Error::Wrap("create session: ", err);
  }
  const api::CreateSessionResponse& session = created.value();

  console::Block announce = out.NewBlock();
  announce.Line("");
  announce.Success("Connected to FernLoop CLI Gateway");
  announce.Line("");
  announce.KeyValue("Session", session.session_id);
  // Shown as configured: an IPv6 host is not bracketed here.
  announce.KeyValue("Fallback Target", fmt::format("http://{}:{}", options.host, options.port));
  if (!session.debug_url.empty()) announce.KeyValue("Debug URL", session.debug_url);
  announce.KeyValue("Expires", session.expires_at);
  announce.Line("");
  announce.Line("  Waiting for requests...");
  announce.Line("");
  out.Write(announce);

  auto forwarder = std::make_unique<forward::Forwarder>(options.host, options.port, options.timeout,
                                                        env.timings.forward_cap);
  forwarder->session_id = session.session_id;
  forwarder->path_prefix = options.path_prefix;
  forwarder->extra_headers = options.extra_headers;

  // In-flight forwards are cancelled at shutdown so that the process ends
  // promptly; their handlers still print and record the outcome.
  std::stop_source handlers_stop;
  // Declared before the connection: its destructor waits for the handler
  // threads that read this context.
  DeliveryContext dctx;
  relay::Connection conn(session.ws_url, cfg.token, session.session_id, env.timings);
  conn.SetAutoReconnect(options.no_reconnect ? false : cfg.auto_reconnect);

  dctx.forwarder = forwarder.get();
  dctx.send = [&conn](const relay::Message& m) {
    // A reply that cannot be queued any more (connection closed) is lost.
    (void)conn.Send(m);
  };
  dctx.session_id = session.session_id;
  dctx.sensitive = cfg.redact_headers;
  dctx.out = &out;
  dctx.history = env.history;
  dctx.stop = handlers_stop.get_token();

  conn.SetMessageHandler([&dctx](relay::Message m) { HandleMessage(m, dctx); });
  conn.SetErrorHandler([&out](const Error& e) { out.Warning("Connection error: " + e.message()); });
  conn.SetReconnectHandler([&out] { out.Success("Reconnected."); });

  Status connected = conn.Connect(Context{});
  if (!connected) {
    out.Error("WebSocket connection failed: " + connected.error().message());
    return Error::Wrap("websocket connect: ", connected.error());
  }

  std::jthread heartbeat = StartApiHeartbeat(client, session.session_id, env.timings);

  platform::InterruptWaiter interrupts;
  interrupts.Wait();

  out.Line("");
  heartbeat.request_stop();
  heartbeat.join();
  conn.Close();
  handlers_stop.request_stop();
  conn.WaitForHandlers();
  // The gateway's answer changes nothing; the session expires there anyway.
  (void)client.CloseSession(Context::WithTimeout(env.timings.close_session), session.session_id);
  out.Success("Session closed. Goodbye.");
  return Status::Ok();
}

}  // namespace fl::cli
