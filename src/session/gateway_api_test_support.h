// A GatewayApi for the session's tests: it answers without a network, keeps
// every call in order as a line of text, and fails the calls it is told to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/gateway_api.h"

namespace fl::session::testing_support {

// What the fake answers and what it was asked; shared between the test and
// the fake the session owns.
class GatewayScript {
 public:
  // The create call's answer: this error, or a session with these fields.
  std::optional<Error> create_error;
  api::CreateSessionResponse created{"s-1", "ws://127.0.0.1:1/relay/s-1", "",
                                     "2026-12-16T15:00:00Z"};
  // The close call's answer.
  std::optional<Error> close_error;
  // Heartbeat calls wait for their context's cancellation (10 s at most).
  bool hold_heartbeats = false;

  // Each call as "create <project> <name> <host>:<port>", "heartbeat <id>",
  // "close <id>".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // How long each call's context had left when the call began (none: no
  // deadline), in the order of Calls().
  std::vector<std::optional<std::chrono::steady_clock::duration>> Limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }
  // Held heartbeats that ended because their context was cancelled.
  int CancelledHeartbeats() const {
    std::lock_guard lock(mu_);
    return cancelled_heartbeats_;
  }

  // Waits (in real time, generously) until `n` calls have begun.
  bool WaitForCalls(size_t n) const {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

  // A factory for SessionEnv::gateway.
  std::function<std::unique_ptr<GatewayApi>(const config::Config&, const Timings&)> Factory();

  void Record(std::string call, const Context& ctx) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    called_.notify_all();
    if (ctx.deadline) {
      limits_.emplace_back(*ctx.deadline - std::chrono::steady_clock::now());
    } else {
      limits_.emplace_back();
    }
  }
  void Hold(const Context& ctx) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token stop = ctx.stop;
    if (cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; }) ||
        stop.stop_requested()) {
      std::lock_guard count(mu_);
      ++cancelled_heartbeats_;
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::vector<std::string> calls_;
  std::vector<std::optional<std::chrono::steady_clock::duration>> limits_;
  int cancelled_heartbeats_ = 0;
};

class FakeGatewayApi : public GatewayApi {
 public:
  explicit FakeGatewayApi(GatewayScript& script) : script_(script) {}

  Result<api::CreateSessionResponse> CreateSession(
      const Context& ctx, const api::CreateSessionRequest& r) const override {
    script_.Record("create " + r.project_id + " " + r.name + " " + r.local_host + ":" +
                       std::to_string(r.local_port),
                   ctx);
    if (script_.create_error) return *script_.create_error;
    return script_.created;
  }
  Status CloseSession(const Context& ctx, const std::string& session_id) const override {
    script_.Record("close " + session_id, ctx);
    if (script_.close_error) return *script_.close_error;
    return Status::Ok();
  }
  Status Heartbeat(const Context& ctx, const std::string& session_id) const override {
    script_.Record("heartbeat " + session_id, ctx);
    if (script_.hold_heartbeats) script_.Hold(ctx);
    return Status::Ok();
  }

 private:
  GatewayScript& script_;
};

inline std::function<std::unique_ptr<GatewayApi>(const config::Config&, const Timings&)>
GatewayScript::Factory() {
  return [this](const config::Config&, const Timings&) {
    return std::make_unique<FakeGatewayApi>(*this);
  };
}

}  // namespace fl::session::testing_support
