// GatewaySim: owns the shared state and the I/O thread that serves, and
// carries calls from other threads over to that thread.
#include "sim.h"

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "frame_codec.h"
#include "http_target.h"
#include "server.h"
#include "sim_log.h"
#include "state.h"

namespace fl::sim {

namespace asio = boost::asio;

std::string MaskSecret(std::string_view secret) {
  // Keeps at most five leading characters and at most half the secret, then appends a fixed
  // marker; e.g. 12 characters keep 5, 6 keep 3, and 1 keeps none.
  size_t keep = std::min<size_t>(5, secret.size() / 2);
  return std::string(secret.substr(0, keep)) + "\xE2\x80\xA6";
}

// Holds the simulator's pieces: st is shared between the I/O thread and calling threads through
// st.mu, while io, server and thread are built in Start and torn down in Stop.
struct GatewaySim::Impl {
  explicit Impl(Options options) : log(std::move(options.log)) {}

  SimLog log;
  State st;
  SimClock::time_point started = SimClock::now();
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<Server> server;  // used on the I/O thread only while it runs
  std::thread thread;
  int port = 0;
  bool running = false;

  // Runs fn on the I/O thread and returns its result.
  template <typename F>
  auto OnIo(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<R> p;
    auto f = p.get_future();
    // fn and the promise are captured by reference, which holds because f.get() blocks until the
    // job has run; calling OnIo on the I/O thread itself would wait forever, since the posted job
    // could never run.
    asio::post(*io, [&] { p.set_value(fn()); });
    return f.get();
  }
};

namespace {

// Keeps only reply frames, in their order of arrival.
std::vector<Frame> OnlyReplies(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames) {
    if (f.type == "relay.response" || f.type == "relay.error") out.push_back(f);
  }
  return out;
}

}  // namespace

GatewaySim::GatewaySim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GatewaySim::~GatewaySim() {
  // Stop returns at once when not running, so a simulator that was never started can be destroyed.
  Stop();
}

Result<int> GatewaySim::Start(std::string_view listen) {
  if (impl_->running) return Error("gateway simulator already started");
  std::string host = "127.0.0.1";
  std::string port_text(listen);
  if (size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = std::string(listen.substr(0, colon));
    port_text = std::string(listen.substr(colon + 1));
  }
  // "localhost" is accepted, but Server::Listen still binds 127.0.0.1.
  if (host != "127.0.0.1" && host != "localhost") {
    return Error("listen address must be 127.0.0.1, not " + host);
  }
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(port_text, &used);
    // Trailing text such as "80x", or a value outside 0..65535, ends in the same error as a stoi
    // failure.
    if (used != port_text.size() || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error("invalid listen port: " + port_text);
  }
  auto& im = *impl_;
  // A concurrency hint of 1: a single thread runs this context.
  im.io = std::make_unique<asio::io_context>(1);
  auto server = Server::Listen(*im.io, port, im.st, im.log, im.started);
  if (!server) {
    // Released so a later Start can build a fresh context; running stays false.
    im.io.reset();
    return Error::Wrap("listen on 127.0.0.1:" + port_text + ": ", server.error());
  }
  im.server = std::move(*server);
  im.port = im.server->port();
  // Only spawns the accept coroutine; nothing runs until the thread calls run().
  im.server->Start();
  im.running = true;
  im.thread = std::thread([&im] {
    // An exception that escapes a handler is logged and run() resumes; the thread ends only when
    // run() returns, which the accept loop delays until the context is stopped.
    for (;;) {
      try {
        im.io->run();
        return;
      } catch (const std::exception& e) {
        im.log(std::string("internal error: ") + e.what());
      }
    }
  });
  return im.port;
}

void GatewaySim::Stop() {
  auto& im = *impl_;
  if (!im.running) return;
  // Shutdown runs on the I/O thread because the acceptor and the sockets belong to it; stop() then
  // makes run() return so join can finish.
  asio::post(*im.io, [&im] {
    im.server->Shutdown();
    im.io->stop();
  });
  im.thread.join();
  // After join no other thread touches the hub, so Clear can run here; it has to come before
  // server.reset(), because the server owns the hub.
  im.server->hub().Clear();
  im.server.reset();
  im.io.reset();  // destroys pending operations and with them every socket
  im.running = false;
}

int GatewaySim::port() const {
  return impl_->port;
}

std::string GatewaySim::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void GatewaySim::AddDebugToken(std::string token, Credential credential) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.debug_tokens[std::move(token)] = std::move(credential);
}

void GatewaySim::AddApiKey(std::string key, Credential credential) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.api_keys[std::move(key)] = std::move(credential);
}

void GatewaySim::SetSessionAnswer(std::optional<std::string> debug_url, std::string expires_at) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.debug_url_override = std::move(debug_url);
  impl_->st.expires_at_override = std::move(expires_at);
}

void GatewaySim::AdvertiseRelayHost(std::string host) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.relay_host = std::move(host);
}

Result<std::string> GatewaySim::InjectDelivery(const Delivery& delivery, std::string_view session) {
  if (!impl_->running) return Error("gateway simulator not running");
  // delivery and session are captured by reference, which holds because OnIo blocks until the hub
  // call returns.
  return impl_->OnIo(
      [&]() -> Result<std::string> { return impl_->server->hub().Inject(delivery, session); });
}

Result<std::string> GatewaySim::InjectDeliveryJson(std::string_view payload_json,
                                                   std::string_view session) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&]() -> Result<std::string> {
    return impl_->server->hub().InjectJson(payload_json, session);
  });
}

void GatewaySim::StoreRequest(RequestDetail detail) {
  std::lock_guard lk(impl_->st.mu);
  std::string id = detail.request_id;
  impl_->st.stored[id] = std::move(detail);
}

std::vector<Frame> GatewaySim::Frames() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.frames;
}

std::vector<Frame> GatewaySim::Replies() const {
  return OnlyReplies(Frames());
}

std::vector<Frame> GatewaySim::WaitForReplies(size_t count,
                                              std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  std::vector<Frame> out;
  // The predicate rebuilds out on each wake, so on timeout out holds the replies seen so far,
  // possibly fewer than count.
  st.cv.wait_for(lk, timeout, [&] {
    out = OnlyReplies(st.frames);
    return out.size() >= count;
  });
  return out;
}

std::vector<Frame> GatewaySim::WaitForFrames(size_t count,
                                             std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  // Returns every frame whether or not count was reached; callers compare the size to tell a
  // timeout.
  st.cv.wait_for(lk, timeout, [&] { return st.frames.size() >= count; });
  return st.frames;
}

std::vector<SimClock::time_point> GatewaySim::PingsReceived() const {
  std::lock_guard lk(impl_->st.mu);
  std::vector<SimClock::time_point> out;
  for (const PingFrame& p : impl_->st.pings) out.push_back(p.received);
  return out;
}

std::vector<PingFrame> GatewaySim::Pings() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.pings;
}

std::vector<std::pair<int, int>> GatewaySim::ClosesReceived() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.closes;
}

std::vector<DeliveryTiming> GatewaySim::Timings() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.timings;
}

size_t GatewaySim::RepliedCount() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.replied;
}

ReplyAccounting GatewaySim::Accounting() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.ledger.Summary();
}

std::vector<ApiCall> GatewaySim::ApiCalls() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.calls;
}

bool GatewaySim::WaitForApiCall(std::string_view method, std::string_view path,
                                std::chrono::milliseconds timeout, size_t count) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, timeout, [&] {
    size_t n = 0;
    for (const ApiCall& c : st.calls) {
      // Matches on PathOf of the recorded target, the same form the server routes on.
      if (c.method == method && PathOf(c.target) == path) n++;
    }
    return n >= count;
  });
}

std::vector<Handshake> GatewaySim::Handshakes() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.handshakes;
}

std::vector<SessionInfo> GatewaySim::Sessions() const {
  std::lock_guard lk(impl_->st.mu);
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : impl_->st.sessions) out.push_back(s);
  return out;
}

bool GatewaySim::WaitForRelayConnection(int count, std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  // accepted never falls, so this counts connections ever accepted, not the ones still open.
  return st.cv.wait_for(lk, timeout, [&] { return st.accepted >= count; });
}

int GatewaySim::RelayConnectionsAccepted() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.accepted;
}

int GatewaySim::RelayConnectionsOpen() const {
  std::lock_guard lk(impl_->st.mu);
  return impl_->st.open;
}

bool GatewaySim::WaitForRelayDisconnect(std::chrono::milliseconds timeout) const {
  auto& st = impl_->st;
  std::unique_lock lk(st.mu);
  // Returns true at once when no connection is open, including when none was ever accepted.
  return st.cv.wait_for(lk, timeout, [&] { return st.open == 0; });
}

void GatewaySim::FailNextApiCalls(Route route, int64_t code, std::string message, int count) {
  std::lock_guard lk(impl_->st.mu);
  // Appended, so an earlier fault for the same route stays listed.
  impl_->st.faults.push_back({route, code, std::move(message), count});
}

void GatewaySim::StallApi(std::chrono::milliseconds delay, Route route) {
  std::lock_guard lk(impl_->st.mu);
  // Keyed by route: a later call for the same route replaces the delay.
  impl_->st.stalls[route] = delay;
}

void GatewaySim::ExpireLoginTokens() {
  impl_->st.ExpireLoginTokens();
}

void GatewaySim::RefuseHandshakes(int count, int status) {
  std::lock_guard lk(impl_->st.mu);
  // Sets rather than adds: a later call replaces any remaining count, and Upgrade uses up one for
  // each handshake.
  impl_->st.refuse_count = count;
  impl_->st.refuse_status = status;
}

void GatewaySim::StallHandshakes(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.handshake_stall = delay;
}

void GatewaySim::AnswerPings(bool answer) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.answer_pings = answer;
}

void GatewaySim::DropPongs(int count) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.drop_pongs = count;
}

void GatewaySim::AnswerLatestPingOnly(bool on) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.latest_ping_only = on;
}

void GatewaySim::EmptyPongs(bool on) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.empty_pongs = on;
}

void GatewaySim::AnswerCloses(bool answer) {
  std::lock_guard lk(impl_->st.mu);
  impl_->st.answer_closes = answer;
}

Status GatewaySim::SendAppPing() {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&] {
    // Goes to the most recent usable connection of any session.
    return impl_->server->hub().SendOn("current", EncodeFrame(kOpText, R"({"type":"ping"})"));
  });
}

Status GatewaySim::SendRaw(std::string data, bool binary) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&] {
    return impl_->server->hub().SendOn("current", EncodeFrame(binary ? kOpBinary : kOpText, data));
  });
}

Status GatewaySim::CloseRelay(int code, std::string reason) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&] {
    RelayHub& hub = impl_->server->hub();
    // Empty checks registration only, and CloseAll skips connections that are no longer usable, so
    // Ok can come back without a close frame going out.
    if (hub.Empty()) return Status(Error("no relay connection"));
    hub.CloseAll(code, reason);
    return Status::Ok();
  });
}

Status GatewaySim::DropRelay(bool reset) {
  if (!impl_->running) return Error("gateway simulator not running");
  return impl_->OnIo([&] {
    RelayHub& hub = impl_->server->hub();
    if (hub.Empty()) return Status(Error("no relay connection"));
    hub.DropAll(reset);
    return Status::Ok();
  });
}

void GatewaySim::Reset() {
  impl_->st.ClearRecords();
}

}  // namespace fl::sim
