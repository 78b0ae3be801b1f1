#include "session/heartbeat.h"

#include <gtest/gtest.h>

#include "session/gateway_api_test_support.h"
#include "tests/support/fake_time.h"

namespace fl::session {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeGatewayApi;
using testing_support::GatewayScript;

// The heartbeat waits one full period of the session's clock before each
// call, counted from the end of the last one, so a clock that jumps far
// ahead brings one call and not a burst; each call is bounded by the
// heartbeat call limit.
TEST(HeartbeatTest, BeatsOncePerPeriodOfItsClock) {
  struct Step {
    std::chrono::seconds advance;
    int calls;                  // heartbeats made so far
    std::chrono::seconds next;  // until the next one
  };
  const std::vector<Step> steps = {
      {0s, 0, 30s},    // waits a whole period first
      {29s, 0, 1s},    //
      {1s, 1, 30s},    // the first call, and the next period
      {45s, 2, 30s},   // late: the period starts over after the call
      {300s, 3, 30s},  // a clock that jumped
  };
  GatewayScript script;
  FakeGatewayApi gateway(script);
  test::FakeTime time;
  Heartbeat heartbeat(gateway, "s-1", Timings{}, time);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    time.Advance(step.advance);
    // One wait at the start and one after each call; once the last has
    // begun, the calls before it are done.
    ASSERT_TRUE(time.WaitForWaits(1 + step.calls));
    EXPECT_EQ(static_cast<int>(script.Calls().size()), step.calls);
    EXPECT_EQ(time.NextWaitEnds(), std::optional<std::chrono::steady_clock::duration>(step.next));
  }
  heartbeat.Stop();
  EXPECT_EQ(time.NextWaitEnds(), std::nullopt);
  EXPECT_EQ(script.Calls(), std::vector<std::string>(3, "heartbeat s-1"));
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
  ASSERT_TRUE(script.WaitForCalls(1));
  calling.Stop();
  EXPECT_EQ(script.CancelledHeartbeats(), 1);
  EXPECT_EQ(script.Calls(), std::vector<std::string>{"heartbeat s-2"});
}

}  // namespace
}  // namespace fl::session
