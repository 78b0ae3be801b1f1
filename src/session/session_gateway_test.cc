// The session against a gateway whose calls the test scripts (no gateway
// simulator): how a failed create call is classified, and which calls a
// session makes, in which order, on each way out.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/errors.h"
#include "config/config.h"
#include "relay/connection_test_support.h"
#include "session/event_log_test_support.h"
#include "session/gateway_api_test_support.h"
#include "session/session.h"
#include "tests/support/fake_time.h"
#include "tests/support/wait.h"

namespace fl::session {
namespace {

using namespace std::chrono_literals;
using testing_support::EventLog;
using testing_support::GatewayScript;

ListenOptions Options() {
  ListenOptions options;
  options.project_id = "p-1";
  options.name = "demo";
  options.host = "127.0.0.1";
  options.port = 3000;
  return options;
}

// Only the gateway's own refusal of the token, found through any wrapping,
// is a rejected token; the error comes back as the call gave it, and a
// session that was never created is never closed.
TEST(SessionGatewayTest, OpenTellsARejectedTokenByTheGatewaysCodeAlone) {
  struct Case {
    std::string name;
    Error error;
    OpenOutcome want;
  };
  const std::vector<Case> cases = {
      {"token expired", api::APIError(4002, "login token expired"), OpenOutcome::kTokenRejected},
      {"wrapped", Error::Wrap("create session: ", api::APIError(4002, "login token invalid")),
       OpenOutcome::kTokenRejected},
      {"another API code", api::APIError(5001, "quota exceeded"), OpenOutcome::kCreateFailed},
      {"4002 not from the gateway", Error("request failed: 4002", ErrorKind::kGeneric, 4002),
       OpenOutcome::kCreateFailed},
      {"timeout", Error("request failed: context deadline exceeded", ErrorKind::kTimeout),
       OpenOutcome::kCreateFailed},
  };
  const config::Config cfg = config::DefaultConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayScript script;
    script.create_error = c.error;
    history::History history(10);
    OutputWriter writer;
    SessionEnv env{&history, Timings{}, &writer};
    env.gateway = script.Factory();
    auto opened = Session::Open(cfg, Options(), env);
    EXPECT_EQ(opened.outcome, c.want);
    EXPECT_EQ(opened.session, nullptr);
    ASSERT_TRUE(opened.error.has_value());
    EXPECT_EQ(opened.error->message(), c.error.message());
    EXPECT_EQ(script.Calls(), std::vector<std::string>{"create p-1 demo 127.0.0.1:3000"});
    // The create call is bounded by its own limit.
    ASSERT_TRUE(script.Limits().at(0).has_value());
    EXPECT_GT(*script.Limits()[0], 0s);
    EXPECT_LE(*script.Limits()[0], Timings{}.create_session);
  }
}

// Every way out of a created session closes it at the gateway, once and
// last, whatever the close call answers; only a relay that could not be
// reached at all leaves it to expire there.
TEST(SessionGatewayTest, TheSessionIsClosedAtTheGatewayOnEveryWayOutButAnUnreachableRelay) {
  struct Case {
    std::string name;
    bool stop_first;  // the stop comes before Run
    std::optional<Error> close_error;
    std::string status;  // of Run; empty: ok
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"unreachable relay",
       false,
       std::nullopt,
       "websocket connect: ",
       {"create p-1 demo 127.0.0.1:3000"}},
      {"stop during the dial",
       true,
       std::nullopt,
       "",
       {"create p-1 demo 127.0.0.1:3000", "close s-1"}},
      {"close refused",
       true,
       api::APIError(5000, "internal error"),
       "",
       {"create p-1 demo 127.0.0.1:3000", "close s-1"}},
  };
  const config::Config cfg = config::DefaultConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayScript script;
    script.close_error = c.close_error;
    history::History history(10);
    OutputWriter writer;
    SessionEnv env{&history, Timings{}, &writer};
    env.gateway = script.Factory();
    auto opened = Session::Open(cfg, Options(), env);
    ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
    EventLog log;
    opened.session->AddOutput(&log);
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    const Status status = opened.session->Run(stop.get_token());
    if (c.status.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
      ASSERT_FALSE(log.Events().empty());
      EXPECT_TRUE(std::holds_alternative<SessionClosed>(log.Events().back().body));
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message().rfind(c.status, 0), 0u) << status.error().message();
    }
    EXPECT_EQ(script.Calls(), c.calls);
    // The close call has its own limit, at most the close limit.
    const auto limits = script.Limits();
    if (limits.size() == 2) {
      ASSERT_TRUE(limits[1].has_value());
      EXPECT_GT(*limits[1], 0s);
      EXPECT_LE(*limits[1], Timings{}.close_session);
    }
  }
}

// A session that served: heartbeats come once per period of the session's
// clock, none after the stop, the relay is closed with 1000, the gateway's
// close call comes last, and every event carries the session clock's time.
TEST(SessionGatewayTest, AServedSessionBeatsOnItsClockAndClosesRelayAndGateway) {
  relay::testing_support::TestGateway relay;
  GatewayScript script;
  script.created.ws_url = relay.Url("/relay/s-1");
  test::FakeTime time;
  const auto start = time.SystemNow();

  history::History history(10);
  OutputWriter writer;
  SessionEnv env{&history, Timings{}, &writer};
  env.gateway = script.Factory();
  env.time = &time;
  const config::Config cfg = config::DefaultConfig();
  auto opened = Session::Open(cfg, Options(), env);
  ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
  Session& s = *opened.session;
  EventLog log;
  s.AddOutput(&log);

  std::stop_source stop;
  std::atomic<bool> serving{false};
  Status result;
  std::thread runner([&] { result = s.Run(stop.get_token(), [&] { serving = true; }); });
  ASSERT_TRUE(test::WaitUntil([&] { return serving.load(); }, 10s));
  // Two periods of the heartbeat, without waiting for them.
  for (int beat = 1; beat <= 2; ++beat) {
    ASSERT_TRUE(time.WaitForWaits(beat));
    time.Advance(Timings{}.api_heartbeat_period);
  }
  ASSERT_TRUE(time.WaitForWaits(3));
  stop.request_stop();
  runner.join();
  ASSERT_TRUE(result.ok()) << result.error().message();

  EXPECT_EQ(script.Calls(),
            (std::vector<std::string>{"create p-1 demo 127.0.0.1:3000", "heartbeat s-1",
                                      "heartbeat s-1", "close s-1"}));
  // The relay's side of the close is recorded once it has answered.
  EXPECT_TRUE(test::WaitUntil([&] { return !relay.ClosesReceived().empty(); }, 10s));
  EXPECT_EQ(relay.ClosesReceived(), std::vector<int>{1000});
  const auto events = log.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SessionStarted>(events.front().body));
  EXPECT_EQ(events.front().time, start);
  EXPECT_TRUE(std::holds_alternative<SessionEnding>(events[events.size() - 2].body));
  EXPECT_TRUE(std::holds_alternative<SessionClosed>(events.back().body));
  EXPECT_EQ(events.back().time, start + 2 * Timings{}.api_heartbeat_period);
}

}  // namespace
}  // namespace fl::session
