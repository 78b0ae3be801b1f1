#include "session/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "api/errors.h"
#include "platform/limits.h"
#include "relay/connection.h"
#include "session/delivery.h"
#include "session/heartbeat.h"
#include "session/reply_sink.h"

namespace fl::session {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

// What exists only while Run serves.
struct Session::Loop {
  Loop(Session& s)
      : session(s),
        connection(s.loop_.get_executor(), s.info_.ws_url, s.cfg_.token, s.info_.session_id,
                   s.env_.timings),
        replies(connection),
        handler(s.loop_.get_executor(), *s.forwarder_, replies, *s.env_.history, s.info_.session_id,
                s.env_.writer, [&s](EventBody e) { s.Emit(std::move(e)); }),
        stop_signal(s.loop_),
        tasks_done(s.loop_) {
    stop_signal.expires_at(asio::steady_timer::time_point::max());
    tasks_done.expires_at(asio::steady_timer::time_point::max());
  }

  // Runs one message's task; shutdown waits for all of them.
  void Spawn(wire::Message m) {
    ++tasks;
    asio::co_spawn(session.loop_, handler.Handle(std::move(m)), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          session.Emit(Notice{std::string("delivery failed: ") + ex.what()});
        } catch (...) {
          session.Emit(Notice{"delivery failed"});
        }
      }
      if (--tasks == 0) tasks_done.cancel();
    });
  }

  void RequestStop() {
    stopping = true;
    connection.CancelConnect();
    stop_signal.cancel();
  }

  awaitable<Status> Serve(std::function<void()> on_serving);

  Session& session;
  relay::Connection connection;
  RelayReplies replies;  // the handler's replies, over `connection`
  DeliveryHandler handler;
  std::optional<Heartbeat> heartbeat;
  asio::steady_timer stop_signal;  // cancelled when a stop is requested
  asio::steady_timer tasks_done;   // cancelled when the last task ends
  int tasks = 0;
  bool stopping = false;
  bool connect_failed = false;  // the relay could not be reached at start
};

awaitable<Status> Session::Loop::Serve(std::function<void()> on_serving) {
  Session& s = session;
  connection.SetAutoReconnect(s.options_.no_reconnect ? false : s.cfg_.auto_reconnect);
  connection.SetProxy(s.options_.relay_proxy);
  connection.SetMessageHandler([this](wire::Message m) { Spawn(std::move(m)); });
  connection.SetErrorHandler([&s](const Error& e) { s.Emit(ConnectionLost{e.message()}); });
  connection.SetReconnectHandler([&s] { s.Emit(ConnectionRestored{}); });

  Status connected = co_await connection.Connect();
  if (!connected.ok() && !stopping) {
    connect_failed = true;
    s.Emit(ConnectFailed{connected.error().message()});
    co_await connection.Close();
    co_return Error::Wrap("websocket connect: ", connected.error());
  }
  if (connected.ok()) {
    heartbeat.emplace(*s.gateway_, s.info_.session_id, s.env_.timings, s.time());
    if (on_serving) on_serving();
    if (!stopping) co_await stop_signal.async_wait(kAwait);
  }

  // Shutdown, in order.
  s.Emit(SessionEnding{});
  if (heartbeat) heartbeat->Stop();
  co_await connection.Close();
  // Forwards still running end now; their tasks show and record the outcome
  // and find the connection closed for their reply.
  s.engine_->Close();
  // Deliveries held back for a reader that stopped reading go on now, to
  // the closed engine: the shutdown does not wait for that reader.
  if (s.env_.writer != nullptr) s.env_.writer->StopHolding();
  while (tasks > 0) co_await tasks_done.async_wait(kAwait);
  for (Output* out : s.outputs_) out->Finish();
  co_return Status::Ok();
}

OpenResult Session::Open(const config::Config& cfg, const ListenOptions& options, SessionEnv env) {
  auto gateway =
      env.gateway ? env.gateway(cfg, env.timings) : NewClientGatewayApi(cfg, env.timings);

  api::CreateSessionRequest request{options.project_id, options.name, options.host, options.port};
  auto created = gateway->CreateSession(Context::WithTimeout(env.timings.create_session), request);
  OpenResult result;
  if (!created) {
    const Error* api = created.error().Find(ErrorKind::kApi);
    result.outcome = api != nullptr && api->code() == api::kCodeTokenInvalid
                         ? OpenOutcome::kTokenRejected
                         : OpenOutcome::kCreateFailed;
    result.error = created.error();
    return result;
  }
  result.outcome = OpenOutcome::kOpened;
  result.session.reset(
      new Session(cfg, options, env, std::move(gateway), std::move(created.value())));
  return result;
}

Session::Session(const config::Config& cfg, const ListenOptions& options, SessionEnv env,
                 std::unique_ptr<GatewayApi> gateway, api::CreateSessionResponse info)
    : cfg_(cfg),
      options_(options),
      env_(env),
      gateway_(std::move(gateway)),
      info_(std::move(info)),
      own_loop_(env.loop == nullptr ? std::make_unique<asio::io_context>(1) : nullptr),
      loop_(env.loop != nullptr ? *env.loop : *own_loop_),
      engine_(env.engine ? env.engine(loop_) : std::make_unique<http::Engine>(loop_)) {
  forward::Options fo;
  fo.host = options.host;
  fo.port = options.port;
  fo.timeout = options.timeout;
  fo.session_id = info_.session_id;
  fo.path_prefix = options.path_prefix;
  fo.extra_headers = options.extra_headers;
  fo.routes = options.routes;
  fo.tls = options.target_tls;
  forwarder_ =
      std::make_unique<forward::Forwarder>(*engine_, std::move(fo), env.timings.forward_cap);
}

Session::~Session() {
  // Whatever the loop still holds goes before the engine it may point into.
  loop_.stop();
  forwarder_.reset();
  engine_.reset();
}

void Session::Emit(EventBody body) {
  const Event e{time().SystemNow(), std::move(body)};
  summary_.Add(e);
  for (Output* out : outputs_) out->OnEvent(e);
}

void Session::Warn(std::string message) {
  asio::post(loop_,
             [this, message = std::move(message)]() mutable { Emit(Notice{std::move(message)}); });
}

Status Session::Run(std::stop_token stop, std::function<void()> on_serving) {
  // Each forward in flight holds a descriptor; a session may have thousands.
  platform::RaiseOpenFileLimit();

  // Shown as configured: an IPv6 host is not bracketed here.
  Emit(SessionStarted{info_.session_id, fmt::format("http://{}:{}", options_.host, options_.port),
                      info_.debug_url, info_.expires_at, inspector_url_, options_.routes});
  if (!options_.target_tls.verify) {
    Emit(Notice{"TLS verification of request targets is off (--insecure)."});
  }

  Loop loop(*this);
  Status status;
  bool served = false;
  asio::co_spawn(loop_, loop.Serve(std::move(on_serving)), [&](std::exception_ptr e, Status st) {
    status = e ? Status(Error("session: internal failure")) : std::move(st);
    served = true;
    loop_.stop();
  });
  if (env_.writer != nullptr) env_.writer->WakeThrough(loop_.get_executor());
  {
    // A stop from another thread reaches the loop through a post.
    std::stop_callback on_stop(stop, [&] { asio::post(loop_, [&] { loop.RequestStop(); }); });
    loop_.run();
  }
  if (env_.writer != nullptr) env_.writer->WakeThrough({});
  loop_.restart();
  // A relay that could not be reached leaves the session to expire at the
  // gateway; every other way out closes it there.
  if (!served) {
    CloseAtGateway();
    return Error("session: the event loop ended early");
  }
  if (!status.ok()) {
    if (!loop.connect_failed) CloseAtGateway();
    return status;
  }

  CloseAtGateway();
  Emit(SessionClosed{summary_.figures()});
  return Status::Ok();
}

void Session::CloseAtGateway() {
  // The gateway's answer changes nothing; the session expires there anyway.
  (void)gateway_->CloseSession(Context::WithTimeout(env_.timings.close_session), info_.session_id);
}

}  // namespace fl::session
