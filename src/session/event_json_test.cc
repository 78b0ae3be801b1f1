/*
 * Checks the JSON lines of finished forwards and session summaries against exact expected text,
 * member order included. Each case builds one expected tail starting just after the "type" value.
 * Every rendering path that should produce it is compared against that tail: EventJson for the
 * session's event, FinishedJson for a replay, and FailureJson from a kept failure's text and code.
 */
#include "session/event_json.h"

#include <gtest/gtest.h>

#include <memory>

namespace fl::session {
namespace {

using forward::Failure;
using forward::FailureCode;

// 2024-01-02T03:04:05.678Z
const WallTime kTime = WallTime(std::chrono::milliseconds(1704164645678));

// Wraps a result in a DeliveryFinished event at kTime whose request carries only request_id "r_1",
// the two values every expected tail repeats.
Event Finished(const forward::ForwardResult& r) {
  auto request = std::make_shared<wire::RelayRequest>();
  request->request_id = "r_1";
  auto delivery = std::make_shared<Delivery>();
  delivery->request = request;
  return Event{kTime, DeliveryFinished{delivery, std::make_shared<forward::ForwardResult>(r)}};
}

TEST(EventJsonTest, EachFailureCodeBesideItsText) {
  struct Case {
    Failure failure;
    std::string error;
    std::string code;
  };
  // A code with an empty detail renders its error as the bare code name; with a detail it becomes
  // "CODE: detail", and the detail's inner quotes come out escaped as \" in the JSON.
  const Case cases[] = {
      {{FailureCode::kLocalTimeout, ""}, "LOCAL_TIMEOUT", "LOCAL_TIMEOUT"},
      {{FailureCode::kConnectionRefused, ""}, "CONNECTION_REFUSED", "CONNECTION_REFUSED"},
      {{FailureCode::kNetworkError, "Get \"http://127.0.0.1:9/\": EOF"},
       R"(NETWORK_ERROR: Get \"http://127.0.0.1:9/\": EOF)",
       "NETWORK_ERROR"},
      {{FailureCode::kBuildRequestError, "net/http: invalid method \"GE T\""},
       R"(BUILD_REQUEST_ERROR: net/http: invalid method \"GE T\")",
       "BUILD_REQUEST_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    forward::ForwardResult r;
    r.failure = c.failure;
    r.duration_ms = 7;
    // The tail begins inside the "type" string, so one tail serves both "delivery.error" and
    // "replay.error".
    const std::string tail = R"(","time":"2024-01-02T03:04:05.678Z","request_id":"r_1","error":")" +
                             c.error + R"(","error_code":")" + c.code + R"(","duration_ms":7})" +
                             "\n";
    // The session's event, the replay's line, and a failure kept in the
    // history all carry the same members.
    EXPECT_EQ(EventJson(Finished(r), {}), R"({"type":"delivery.error)" + tail);
    EXPECT_EQ(FinishedJson(kTime, "replay", "r_1", r, {}), R"({"type":"replay.error)" + tail);
    // The failure's Text() and CodeName() stand in for a history record's fields and must yield
    // the very line rendered from the live result.
    EXPECT_EQ(FailureJson(kTime, "delivery", "r_1", c.failure.Text(),
                          forward::CodeName(c.failure.code), 7),
              R"({"type":"delivery.error)" + tail);
  }
}

TEST(EventJsonTest, StatusTextFollowsStatusWhenThereIsAPhrase) {
  struct Case {
    int64_t status;
    std::string members;  // what follows "status":
  };
  // status_text appears only where the status has a reason phrase; for 299 and 0 there is none, so
  // the member is left out and "duration_ms" follows the comma directly.
  const Case cases[] = {
      {200, R"(200,"status_text":"OK",)"},
      {404, R"(404,"status_text":"Not Found",)"},
      {418, R"(418,"status_text":"I'm a teapot",)"},
      {299, "299,"},
      {0, "0,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    forward::ForwardResult r;
    r.status = c.status;
    r.duration_ms = 3;
    r.headers = {{"Set-Cookie", "sid=1"}};
    r.body = "ok";
    const std::string tail =
        R"(","time":"2024-01-02T03:04:05.678Z","request_id":"r_1","status":)" + c.members +
        R"("duration_ms":3,"headers":{"Set-Cookie":"[REDACTED]"},"body":"ok","body_truncated":false})" +
        "\n";
    // The sensitive list names "set-cookie" in lower case yet the header "Set-Cookie" is masked,
    // so the masking ignores case; the valid UTF-8 body "ok" is given as "body", not
    // "body_base64".
    EXPECT_EQ(EventJson(Finished(r), {"set-cookie"}), R"({"type":"delivery.response)" + tail);
    EXPECT_EQ(FinishedJson(kTime, "replay", "r_1", r, {"set-cookie"}),
              R"({"type":"replay.response)" + tail);
  }
}

// The closing line carries the figures, every band and code always there,
// durations null until a forward has finished; the inspector's summary line
// carries the same object.
TEST(EventJsonTest, SessionClosedAndSummaryLinesCarryTheFigures) {
  Summary none;
  Summary some;
  some.received = 6;
  // Bands fill in the order 2xx, 3xx, 4xx, 5xx, other, and failures in the order LOCAL_TIMEOUT,
  // CONNECTION_REFUSED, NETWORK_ERROR, BUILD_REQUEST_ERROR, as the expected object shows.
  some.answered = {1, 0, 1, 1, 0};
  some.failed = {0, 1, 0, 1};
  // Fields map to p50, p95 and max in that order; an unset value, as in `none`, renders
  // "duration_ms":null.
  some.durations = DurationFigures{3, 250, 251};
  const std::pair<Summary, std::string> cases[] = {
      {none, R"({"received":0,"answered":{"2xx":0,"3xx":0,"4xx":0,"5xx":0,"other":0},)"
             R"("failed":{"LOCAL_TIMEOUT":0,"CONNECTION_REFUSED":0,"NETWORK_ERROR":0,)"
             R"("BUILD_REQUEST_ERROR":0},"duration_ms":null})"},
      {some, R"({"received":6,"answered":{"2xx":1,"3xx":0,"4xx":1,"5xx":1,"other":0},)"
             R"("failed":{"LOCAL_TIMEOUT":0,"CONNECTION_REFUSED":1,"NETWORK_ERROR":0,)"
             R"("BUILD_REQUEST_ERROR":1},"duration_ms":{"p50":3,"p95":250,"max":251}})"},
  };
  for (const auto& [summary, object] : cases) {
    EXPECT_EQ(EventJson(Event{kTime, SessionClosed{summary}}, {}),
              R"({"type":"session.closed","time":"2024-01-02T03:04:05.678Z","summary":)" + object +
                  "}\n");
    EXPECT_EQ(SummaryJson(kTime, summary),
              R"({"type":"session.summary","time":"2024-01-02T03:04:05.678Z","summary":)" + object +
                  "}\n");
  }
}

}  // namespace
}  // namespace fl::session
