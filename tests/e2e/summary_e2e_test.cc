// End-to-end tests of a session's summary: the figures that close the JSON
// stream (session.closed), and the lines `listen --summary` prints before
// the farewell in the text and compact views. Forward durations vary from
// run to run; the expected percentiles are worked out from the durations
// the session itself reported for each delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/formats_fixture.h"
#include "tests/support/wait.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;

// The nearest rank: of the n values in order, the one at ceil(p*n/100).
int64_t NearestRank(std::vector<int64_t> values, int percent) {
  std::sort(values.begin(), values.end());
  return values[(percent * values.size() + 99) / 100 - 1];
}

// The duration_ms of every finished delivery in a JSON stream.
std::vector<int64_t> Durations(const std::vector<json::object>& lines) {
  std::vector<int64_t> ms;
  for (const json::object& o : lines) {
    const std::string type = Str(o, "type");
    if (type == "delivery.response" || type == "delivery.error")
      ms.push_back(Int(o, "duration_ms"));
  }
  return ms;
}

// "p50 Ams, p95 Bms, max Cms" of these durations.
std::string DurationText(const std::vector<int64_t>& ms) {
  return "p50 " + std::to_string(NearestRank(ms, 50)) + "ms, p95 " +
         std::to_string(NearestRank(ms, 95)) + "ms, max " + std::to_string(NearestRank(ms, 100)) +
         "ms";
}

// An endpoint that answers by path: 200, 404 and 503.
HttpServer::Handler ByPath() {
  return [](const HttpRequest& req, HttpConn& c) {
    if (req.target == "/missing") {
      c.Respond(404, "nope", {}, "Not Found");
    } else if (req.target == "/broken") {
      c.Respond(503, "later", {}, "Service Unavailable");
    } else {
      c.Respond(200, "ok");
    }
    return true;
  };
}

TEST_F(FormatsTest, JsonSessionClosedSumsUpEveryDelivery) {
  std::atomic<bool> release{false};
  HttpServer local([&, answer = ByPath()](const HttpRequest& req, HttpConn& c) {
    // Still being forwarded when the session stops.
    while (req.target == "/hang" && !release) std::this_thread::sleep_for(5ms);
    return req.target == "/hang" ? false : answer(req, c);
  });
  WriteConfig(local.port());
  auto p = Start({"listen", "--format", "json"});
  ServeReadyJson(*p);
  Deliver(MakeDelivery("req_ok", "", "/ok", "POST"));
  Deliver(MakeDelivery("req_missing", "", "/missing"));
  Deliver(MakeDelivery("req_broken", "", "/broken"));
  Deliver(MakeDelivery("req_refused", "http://127.0.0.1:" + std::to_string(UnusedPort()), "/"));
  ASSERT_TRUE(sim_.InjectDelivery(MakeDelivery("req_hang", "", "/hang")).ok());
  ASSERT_TRUE(p->WaitForOutput(R"("request_id":"req_hang")", 15s)) << p->Output();
  ASSERT_TRUE(WaitUntil([&] { return local.requests().size() == 4; }, 15s));
  const ProcessResult r = Finish(*p);
  release = true;
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const auto lines = JsonLines(r.out);
  ExpectWellFormed(lines);
  ASSERT_EQ(Str(lines.back(), "type"), "session.closed");
  // The forward cancelled at shutdown counts as the failure its own line shows.
  const auto hang = std::find_if(lines.begin(), lines.end(), [](const json::object& o) {
    return Str(o, "type") == "delivery.error" && Str(o, "request_id") == "req_hang";
  });
  ASSERT_NE(hang, lines.end()) << r.out;
  EXPECT_EQ(Str(*hang, "error_code"), "NETWORK_ERROR");

  const std::vector<int64_t> ms = Durations(lines);
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(json::serialize(lines.back().at("summary")),
            R"({"received":5,"answered":{"2xx":1,"3xx":0,"4xx":1,"5xx":1,"other":0},)"
            R"("failed":{"LOCAL_TIMEOUT":0,"CONNECTION_REFUSED":1,"NETWORK_ERROR":1,)"
            R"("BUILD_REQUEST_ERROR":0},"duration_ms":{"p50":)" +
                std::to_string(NearestRank(ms, 50)) +
                ",\"p95\":" + std::to_string(NearestRank(ms, 95)) +
                ",\"max\":" + std::to_string(NearestRank(ms, 100)) + "}}");
}

// With --summary the text and compact views end with the figures, aligned
// like the announcement, then an empty line and the farewell.
TEST_F(FormatsTest, SummaryLinesComeBeforeTheFarewell) {
  struct Case {
    std::string format;
    bool deliveries;
    std::string before;  // how the output goes on up to the figures
  };
  const Case cases[] = {
      {"text", true,
       "        Check the Endpoint URL and confirm that its HTTP service is listening.\n\n\n"},
      {"compact", true, "  GET  /  →  CONNECTION_REFUSED  "},
      {"text", false, Announcement("<fallback>") + "\n"},
  };
  HttpServer local(ByPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (c.deliveries ? " with deliveries" : " without deliveries"));
    sim_.Reset();  // each session's relay handshake and replies on their own
    WriteConfig(local.port());
    const std::string events = "events-" + c.format + std::to_string(c.deliveries) + ".jsonl";
    auto p = Start({"listen", "--summary", "--format", c.format, "--events-file", Path(events)});
    ServeReady(*p);
    if (c.deliveries) {
      Deliver(MakeDelivery("req_ok", "", "/ok", "POST"));
      Deliver(MakeDelivery("req_missing", "", "/missing"));
      Deliver(MakeDelivery("req_broken", "", "/broken"));
      Deliver(MakeDelivery("req_refused", "http://127.0.0.1:" + std::to_string(UnusedPort()), "/"));
    }
    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::vector<int64_t> ms = Durations(JsonLines(home_.Read(events)));
    const std::string figures = c.deliveries
                                    ? "  Deliveries:    4\n"
                                      "  Answered:      3 (2xx: 1, 3xx: 0, 4xx: 1, 5xx: 1)\n"
                                      "  Failed:        1 (CONNECTION_REFUSED: 1)\n"
                                      "  Duration:      " +
                                          DurationText(ms) + "\n"
                                    : "  Deliveries:    0\n"
                                      "  Answered:      0 (2xx: 0, 3xx: 0, 4xx: 0, 5xx: 0)\n"
                                      "  Failed:        0\n"
                                      "  Duration:      -\n";
    const std::string out =
        ReplaceAll(ReplaceAll(r.out, sid_, "<sid>"),
                   "http://127.0.0.1:" + std::to_string(local.port()), "<fallback>");
    if (!c.deliveries) {
      EXPECT_EQ(out, c.before + figures + kFarewell);
      continue;
    }
    const std::string end = figures + kFarewell;
    ASSERT_GT(out.size(), end.size()) << out;
    EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
    // What comes before the figures is the view as it always was.
    const std::string head = out.substr(0, out.size() - end.size());
    if (c.format == "text") {
      EXPECT_TRUE(head.ends_with(c.before)) << head;
    } else {
      // The last compact line, then the empty line of the shutdown.
      ASSERT_TRUE(head.ends_with("ms  req_refused\n\n")) << head;
      const size_t line = head.rfind('\n', head.size() - 3) + 1;
      EXPECT_NE(head.find(c.before, line), std::string::npos) << head;
    }
  }
}

}  // namespace
}  // namespace fl::test
