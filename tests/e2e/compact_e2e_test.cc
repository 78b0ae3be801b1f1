// End-to-end tests of `listen --format compact`: one line per finished
// delivery in local time, checked against the events file's times in a fixed
// time zone, with the text view's announcement and warnings, and coloured by
// status band on a terminal.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/formats_fixture.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// "HH:MM:SS.mmm" of a UTC time "YYYY-MM-DDTHH:MM:SS.mmmZ" on a clock
// `offset_minutes` ahead of UTC.
std::string ClockAt(const std::string& utc, int offset_minutes) {
  // Hours and minutes become minutes since midnight plus the offset, wrapped at 1440; e.g.
  // "…T20:45:12.345Z" with 330 gives 1245 + 330 = 1575, then 1575 % 1440 = 135, so "02:15".
  const int minutes =
      (std::stoi(utc.substr(11, 2)) * 60 + std::stoi(utc.substr(14, 2)) + offset_minutes) % 1440;
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", minutes / 60, minutes % 60);
  // The seven characters ":SS.mmm" are copied unchanged, since a whole-minute offset never moves
  // seconds or milliseconds.
  return std::string(hhmm) + utc.substr(16, 7);
}

TEST_F(FormatsTest, CompactLinesInLocalTimeWithTheTextViewsAnnouncementAndWarnings) {
  HttpServer local([](const HttpRequest& req, HttpConn& c) {
    if (req.target == "/missing") {
      c.Respond(404, "nope", {}, "Not Found");
    } else if (req.target == "/odd") {
      // The server sends the reason "Odd", but the expected compact line shows a bare "299".
      c.Respond(299, "", {}, "Odd");
    } else {
      c.Respond(200, "ok");
    }
    return true;
  });
  WriteConfig(local.port());
  const std::string file = Path("events.jsonl");
  ProcessOptions o =
      Options({"listen", "--format", "compact", "--insecure", "--events-file", file});
  // This POSIX TZ string puts local time 330 minutes ahead of UTC, the offset passed to ClockAt
  // below.
  o.env["TZ"] = "IST-5:30";  // 5 hours 30 minutes ahead of UTC
  Process p(o);
  ServeReady(p);
  // "[1]" is not a delivery object, so the program prints a parse failure. Waiting for it keeps
  // that line ahead of the five delivery lines.
  ASSERT_TRUE(sim_.InjectDeliveryJson("[1]").ok());
  ASSERT_TRUE(p.WaitForOutput("✖ Failed to parse request: ", 10s)) << p.Output();
  sim::Delivery ok = MakeDelivery("req_a", "", "/ok");
  ok.query = {{"q", "1 2"}};
  Deliver(ok);
  Deliver(MakeDelivery("req_b", "", "/missing", "POST"));
  Deliver(MakeDelivery("req_c", "", "/odd", "PUT"));
  // Nothing listens on an unused port, so this delivery ends as CONNECTION_REFUSED rather than
  // with an HTTP status.
  Deliver(MakeDelivery("req_d", "http://127.0.0.1:" + std::to_string(UnusedPort()), "/x"));
  sim::Delivery no_method = MakeDelivery("req_e", "", "/ok");
  // With no method, the line below expects GET.
  no_method.method = "";
  Deliver(no_method);
  const ProcessResult r = Finish(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The events file has the times and durations the lines must show.
  std::vector<std::string> clock, ms;
  for (const json::object& e : JsonLines(home_.Read("events.jsonl"))) {
    const std::string type = Str(e, "type");
    // Only responses and errors mark finished deliveries, and their order matches the printed
    // lines, so index i pairs with line i.
    if (type != "delivery.response" && type != "delivery.error") continue;
    clock.push_back(ClockAt(Str(e, "time"), 330));
    ms.push_back(std::to_string(Int(e, "duration_ms")) + "ms  ");
  }
  ASSERT_EQ(clock.size(), 5u);
  // The session ID is masked so the output can be compared with the announcement built around the
  // same placeholder.
  const std::string out = ReplaceAll(r.out, sid_, "<sid>");
  const std::string head = Announcement("http://127.0.0.1:" + std::to_string(local.port())) + "⚠ " +
                           kInsecureWarning + "\n✖ Failed to parse request: ";
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  // Everything after "Failed to parse request: " up to the newline is skipped, so the parser's
  // wording is not checked.
  const std::string rest = out.substr(out.find('\n', head.size()) + 1);
  // The query value "1 2" is expected form-encoded as "q=1+2", and each duration is followed by
  // two spaces before the request ID.
  EXPECT_EQ(rest, clock[0] + "  GET  /ok?q=1+2  →  200 OK  " + ms[0] + "req_a\n" +  //
                      clock[1] + "  POST  /missing  →  404 Not Found  " + ms[1] + "req_b\n" +
                      clock[2] + "  PUT  /odd  →  299  " + ms[2] + "req_c\n" +  //
                      clock[3] + "  GET  /x  →  CONNECTION_REFUSED  " + ms[3] + "req_d\n" +
                      clock[4] + "  GET  /ok  →  200 OK  " + ms[4] + "req_e\n" + kFarewell);
}

TEST_F(FormatsTest, CompactLinesAreColouredByStatusBandOnATerminal) {
  HttpServer local([](const HttpRequest& req, HttpConn& c) {
    c.Respond(std::stoi(req.target.substr(1)), "");
    return true;
  });
  WriteConfig(local.port());
  ProcessOptions o = Options({"listen", "--format", "compact"});
  // Unsetting NO_COLOR and running on a pseudo-terminal with an xterm TERM lets the program choose
  // colour.
  o.env["NO_COLOR"] = std::nullopt;
  o.env["TERM"] = "xterm";
  o.pty = true;
  o.stdin_devnull = false;
  Process p(o);
  // A pseudo-terminal turns "\n" into "\r\n", so the ready text is matched in that form.
  ServeReady(p, "  Waiting for requests...\r\n\r\n");
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedPort());
  Deliver(MakeDelivery("req_200", "", "/200"));
  Deliver(MakeDelivery("req_304", "", "/304"));
  Deliver(MakeDelivery("req_404", "", "/404"));
  Deliver(MakeDelivery("req_503", "", "/503"));
  Deliver(MakeDelivery("req_refused", refused, "/"));
  // The refused delivery is sent last, so waiting for its line means all five lines are out before
  // the signal.
  ASSERT_TRUE(p.WaitForOutput("req_refused\r\n", 10s)) << p.Output();
  const ProcessResult r = Finish(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = ReplaceAll(r.out, "\r\n", "\n");
  // Group 2 captures the status together with its surrounding escape codes, and group 3 captures
  // the request ID.
  static const std::regex kLine(R"(\d\d:\d\d:\d\d\.\d{3}  GET  (/\d*)  →  (.*)  \d+ms  (\w+)\n)");
  std::vector<std::string> shown;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kLine); it != std::sregex_iterator();
       ++it) {
    shown.push_back((*it)[2].str() + " " + (*it)[3].str());
  }
  // 2xx is green (32), 3xx cyan (36), 4xx yellow (33), and 5xx and connection failures red (31).
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "\x1b[32m200 OK\x1b[0m req_200",
                       "\x1b[36m304 Not Modified\x1b[0m req_304",
                       "\x1b[33m404 Not Found\x1b[0m req_404",
                       "\x1b[31m503 Service Unavailable\x1b[0m req_503",
                       "\x1b[31mCONNECTION_REFUSED\x1b[0m req_refused",
                   }))
      << out;
}

}  // namespace
}  // namespace fl::test
