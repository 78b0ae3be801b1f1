#include "session/heartbeat.h"

#include <gtest/gtest.h>

#include "session/gateway_api_test_support.h"
#include "tests/support/fake_time.h"
#include "tests/support/wait.h"

namespace fl::session {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeGatewayApi;
using testing_support::GatewayScript;

// The heartbeat beats once per full period of the session's clock, never
// early and never in a burst to make up for time that jumped; each call is
// bounded by the heartbeat call limit.
TEST(HeartbeatTest, BeatsOncePerPeriodOfItsClock) {
  struct Step {
    std::chrono::seconds advance;
    int calls;  // heartbeats made so far, once the heartbeat waits again
  };
  const std::vector<Step> steps = {
      {29s, 0},   // not yet
      {1s, 1},    // the first full period
      {30s, 2},   // every period
      {10s, 2},   // the period starts over after each call
      {19s, 2},   //
      {1s, 3},    //
      {300s, 4},  // a clock that jumps far ahead gives one beat, not ten
  };
  GatewayScript script;
  FakeGatewayApi gateway(script);
  test::FakeTime time;
  Heartbeat heartbeat(gateway, "s-1", Timings{}, time);
  ASSERT_TRUE(time.WaitForWaits(1));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    const int waits = time.Waits();
    time.Advance(step.advance);
    // A heartbeat due makes its call and waits anew; one not due waits on.
    if (step.calls > static_cast<int>(script.Calls().size())) {
      ASSERT_TRUE(time.WaitForWaits(waits + 1));
    }
    EXPECT_EQ(static_cast<int>(script.Calls().size()), step.calls);
  }
  heartbeat.Stop();
  const auto calls = script.Calls();
  EXPECT_EQ(calls, std::vector<std::string>(4, "heartbeat s-1"));
  for (const auto& limit : script.Limits()) {
    ASSERT_TRUE(limit.has_value());
    EXPECT_GT(*limit, 0s);
    EXPECT_LE(*limit, Timings{}.api_heartbeat_call);
  }
}

// Stop ends the wait for the next period at once, and cancels a call in
// flight rather than waiting for the gateway's answer.
TEST(HeartbeatTest, StopEndsTheWaitAndCancelsACallInFlight) {
  GatewayScript script;
  FakeGatewayApi gateway(script);
  test::FakeTime time;
  {
    Heartbeat waiting(gateway, "s-1", Timings{}, time);
    ASSERT_TRUE(time.WaitForWaits(1));
    waiting.Stop();
  }
  EXPECT_TRUE(script.Calls().empty());

  script.hold_heartbeats = true;
  Heartbeat calling(gateway, "s-2", Timings{}, time);
  ASSERT_TRUE(time.WaitForWaits(2));
  time.Advance(Timings{}.api_heartbeat_period);
  ASSERT_TRUE(test::WaitUntil([&] { return script.Calls().size() == 1; }, 10s));
  calling.Stop();
  EXPECT_EQ(script.CancelledHeartbeats(), 1);
  EXPECT_EQ(script.Calls(), std::vector<std::string>{"heartbeat s-2"});
}

}  // namespace
}  // namespace fl::session
