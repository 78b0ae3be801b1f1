// One debug session as an object: it is created at the gateway by Open, then
// Run serves relayed deliveries on an event loop of its own until a stop is
// requested, and closes everything in order. What happens is reported as
// events to the outputs attached to it; the session prints nothing itself,
// and a failed Open is only described, for the caller to explain. How a stop
// is requested (signals, a test) is the caller's business.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/time_source.h"
#include "base/timings.h"
#include "config/config.h"
#include "forward/forwarder.h"
#include "history/history.h"
#include "http/engine.h"
#include "session/events.h"
#include "session/gateway_api.h"
#include "session/listen_options.h"
#include "session/output_writer.h"
#include "session/summary.h"

namespace fl::session {

// What a session needs from the process.
struct SessionEnv {
  history::History* history = nullptr;
  Timings timings;
  // The writer the outputs write through; new deliveries wait for its room.
  OutputWriter* writer = nullptr;
  // The event loop to serve on (single-threaded); null: one of its own.
  boost::asio::io_context* loop = nullptr;
  // Makes the gateway calls; empty: the API client to the configured
  // endpoint (NewClientGatewayApi).
  std::function<std::unique_ptr<GatewayApi>(const config::Config&, const Timings&)> gateway;
  // Makes the engine the forwards go through, on the session's loop;
  // empty: an engine with the default pool limits.
  std::function<std::unique_ptr<http::Engine>(boost::asio::io_context&)> engine;
  // The time of the events and the heartbeat's period; null: the system's
  // clocks.
  const TimeSource* time = nullptr;
};

class Session;

// How asking the gateway for a session ended.
enum class OpenOutcome {
  kOpened,         // the session exists
  kTokenRejected,  // the gateway refused the login token (invalid or expired)
  kCreateFailed,   // the create call failed otherwise
};

// What Open returns: the session, or why there is none. What to tell the
// user, and whether to forget a rejected token, is the caller's decision.
struct OpenResult {
  OpenOutcome outcome = OpenOutcome::kCreateFailed;
  std::unique_ptr<Session> session;  // kOpened only
  std::optional<Error> error;        // the create call's error, otherwise
};

class Session {
 public:
  // Creates the session at the gateway with the configured endpoint and
  // token; prints nothing and changes no configuration.
  static OpenResult Open(const config::Config& cfg, const ListenOptions& options, SessionEnv env);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the gateway answered.
  const api::CreateSessionResponse& info() const { return info_; }
  // The session's event loop, for outputs that serve on it.
  boost::asio::io_context& loop() { return loop_; }
  const forward::Forwarder& forwarder() const { return *forwarder_; }
  // The URL of the local inspector, shown in the announcement. Before Run.
  void SetInspectorURL(std::string url) { inspector_url_ = std::move(url); }

  // Attaches an output; it must outlive Run. Before Run.
  void AddOutput(Output* output) { outputs_.push_back(output); }
  // The figures of the session's deliveries so far (see summary.h); on the
  // session's event loop while it serves.
  const Summary& summary() const { return summary_.figures(); }
  // Reports a warning of the caller's while the session serves; safe to call
  // from any thread.
  void Warn(std::string message);

  // Announces the session, connects the relay and serves until `stop` is
  // requested; then shuts down in order: heartbeat, relay connection,
  // forwards in flight (cancelled, each still shown, recorded and answered
  // if it can be), the gateway's close call, the farewell. `on_serving` runs
  // on the loop once the relay is connected. Errors: "websocket connect: ..."
  // (the session is left to expire at the gateway), or an internal failure
  // (the session is closed at the gateway first).
  Status Run(std::stop_token stop, std::function<void()> on_serving = {});

  // Asks the gateway to close the session, within the close limit; its
  // answer changes nothing. For a session that will not be run: Run makes
  // this call itself.
  void CloseAtGateway();

 private:
  Session(const config::Config& cfg, const ListenOptions& options, SessionEnv env,
          std::unique_ptr<GatewayApi> gateway, api::CreateSessionResponse info);

  struct Loop;
  void Emit(EventBody body);
  const TimeSource& time() const { return env_.time != nullptr ? *env_.time : RealTime(); }

  const config::Config& cfg_;
  const ListenOptions options_;
  const SessionEnv env_;
  std::unique_ptr<GatewayApi> gateway_;
  const api::CreateSessionResponse info_;
  std::string inspector_url_;
  std::vector<Output*> outputs_;
  SummaryTally summary_;  // fed every event before the outputs get it
  std::unique_ptr<boost::asio::io_context> own_loop_;
  boost::asio::io_context& loop_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<forward::Forwarder> forwarder_;
};

}  // namespace fl::session
