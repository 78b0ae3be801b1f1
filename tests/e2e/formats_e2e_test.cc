// End-to-end tests of the outputs meant for scripts: `--format json` on
// listen and replay, compact replay lines, the events file, bad option
// values, hostile deliveries in every format and a reader that goes away.
// The built program runs against the gateway simulator and local HTTP
// endpoints; every JSON line is read back with a JSON parser and its members
// are checked by name, value and order.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/owned_descriptor.h"
#include "tests/e2e/formats_fixture.h"
#include "tests/support/wait.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// `o` started by bash after `setup`, shell commands that change what the
// program inherits (its limits, its signals, its standard output).
ProcessOptions AfterShell(ProcessOptions o, const std::string& setup) {
  // bash runs `setup` and then `exec "$@"`, with "bash" standing as $0 so that the program's own
  // argv becomes $1 onward. The exec replaces the shell, so the program inherits whatever `setup`
  // changed and is the very process the test waits on and signals.
  const std::vector<std::string> shell = {"/bin/bash", "-c", setup + R"(; exec "$@")", "bash"};
  o.argv.insert(o.argv.begin(), shell.begin(), shell.end());
  return o;
}

// `o` with a file size limit of `kib` KiB: a write past it fails as on a
// full disk (EFBIG), and the signal that would end the program is ignored.
ProcessOptions SizeLimited(ProcessOptions o, int kib) {
  // Bash counts `ulimit -f` in 1024-byte blocks, so a `kib` of 8 allows 8192 bytes. An ignored
  // signal stays ignored across exec, so the program gets an EFBIG error from the write instead of
  // being killed by SIGXFSZ.
  return AfterShell(std::move(o), "ulimit -f " + std::to_string(kib) + "; trap '' XFSZ");
}

// `bytes` (a multiple of 256) of well-formed JSON lines from an earlier
// session, 256 bytes each.
std::string EarlierRecord(size_t bytes) {
  // Each line is 22 bytes of opening text, 231 pad bytes and 3 bytes of closing quote, brace and
  // newline, which makes 256 bytes.
  const std::string line = R"({"type":"note","pad":")" + std::string(231, 'x') + "\"}\n";
  std::string record;
  while (record.size() < bytes) record += line;
  return record;
}

// The reading end of a FIFO, opened without waiting for a writer and read
// only when the test asks.
class FifoReader {
 public:
  // O_NONBLOCK lets this open return at once with no writer present. Once this read end is open, a
  // writer's open of the FIFO also succeeds at once. O_CLOEXEC keeps the descriptor out of
  // programs the test starts later.
  explicit FifoReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  // False when the open failed and the descriptor is negative.
  bool ok() const { return fd_.get() >= 0; }

  // Reads until every writer has closed its end, or `limit` has passed.
  std::string ReadToEnd(std::chrono::milliseconds limit) {
    // Output is gathered until read reports end of file or the deadline passes.
    std::string data;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 100 ms poll timeout means the deadline is checked at least that often. A timeout or an
      // error just loops again.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      // A read of zero bytes means end of file: no writer holds the FIFO any more.
      if (n == 0) return data;
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    }
    // Reached only when the deadline passes; the test fails, but the data read so far is still
    // returned.
    ADD_FAILURE() << "the FIFO's writer did not close it";
    return data;
  }

 private:
  platform::OwnedDescriptor fd_;
};

// --- json -------------------------------------------------------------------

TEST_F(FormatsTest, JsonLinesCarryEveryDeliveryFieldInOrder) {
  // The handler routes by target. Paths starting with /ok get a small JSON body with headers that
  // must be masked, /binary gets the kBinary bytes, and anything else gets 70000 bytes, more than
  // the 65536 the line keeps.
  HttpServer local([](const HttpRequest& req, HttpConn& c) {
    if (req.target.starts_with("/ok")) {
      c.Respond(200, R"({"ok":true})",
                {{"Content-Type", "application/json"},
                 {"Set-Cookie", "sid=server-secret"},
                 {"X-Signature", "resp-signature"}});
    } else if (req.target == "/binary") {
      c.Respond(200, std::string(kBinary, kBinarySize), {{"Content-Type", "image/png"}});
    } else {
      c.Respond(200, std::string(70000, 'a'));
    }
    return true;
  });
  // A port with nothing listening. Every delivery here carries its own endpoint URL, so this value
  // shows only as fallback_target in session.started.
  const int fallback = UnusedPort();
  WriteConfig(fallback);
  auto p = Start({"listen", "--format", "json"});
  ServeReadyJson(*p);

  // Control characters of every class, and text beyond ASCII.
  const std::string body = "tab\there\nnul\0 esc\x1b[31m del\x7f c1\xc2\x85 \xc3\xa9"s;
  // The endpoint URL's own path and query are kept only as endpoint_url. The target is the URL's
  // origin plus the endpoint path and the query, so this becomes local.url() + "/ok?a=1&b=2".
  sim::Delivery ok = MakeDelivery("req_ok", local.url() + "/ignored?x=1", "/ok", "POST");
  // The pairs are given as b then a; the lines show the query sorted as a=1&b=2.
  ok.query = {{"b", "2"}, {"a", "1"}};
  // Authorization and X-Signature come out as [REDACTED], while Cookie is shown as it is.
  ok.headers = {{"Authorization", "Bearer delivery-secret"},
                {"Cookie", "c=1"},
                {"X-Signature", "req-signature"},
                {"Content-Type", "text/plain"}};
  ok.body = body;
  ok.timeout_ms = 5000;
  Deliver(ok);
  Deliver(MakeDelivery("req_bin", local.url(), "/binary"));
  Deliver(MakeDelivery("req_big", local.url(), "/big"));
  // A second unused port, so this delivery ends in CONNECTION_REFUSED.
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedPort());
  Deliver(MakeDelivery("req_refused", refused, "/gone", "DELETE"));
  // Each line is out while the session still runs.
  EXPECT_TRUE(p->WaitForOutput(R"("type":"delivery.error","time":)", 10s)) << p->Output();

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectNoRawControls(r.out);
  const auto lines = JsonLines(r.out);
  ExpectWellFormed(lines);
  // Ten lines in all: session.started, then for each of the four deliveries its received line
  // followed by its outcome, then session.closed. Each Deliver returns the reply, so the
  // deliveries do not overlap.
  ASSERT_EQ(Types(lines),
            (std::vector<std::string>{"session.started", "delivery.received", "delivery.response",
                                      "delivery.received", "delivery.response", "delivery.received",
                                      "delivery.response", "delivery.received", "delivery.error",
                                      "session.closed"}));

  const json::object& started = lines[0];
  EXPECT_EQ(Str(started, "session_id"), sid_);
  EXPECT_EQ(Str(started, "debug_url"), kDebugUrl);
  EXPECT_EQ(Str(started, "fallback_target"), "http://127.0.0.1:" + std::to_string(fallback));
  EXPECT_EQ(Str(started, "expires_at"), kExpires);

  const json::object& received = lines[1];
  EXPECT_EQ(Str(received, "request_id"), "req_ok");
  EXPECT_EQ(Str(received, "method"), "POST");
  EXPECT_EQ(Str(received, "endpoint_url"), local.url() + "/ignored?x=1");
  EXPECT_EQ(Str(received, "endpoint_path"), "/ok?a=1&b=2");
  EXPECT_EQ(Str(received, "target"), local.url() + "/ok?a=1&b=2");
  EXPECT_EQ(Int(received, "timeout_ms"), 5000);
  EXPECT_EQ(Str(received, "created_at"), kCreatedAt);
  // KeysOf keeps the order of the members, so this checks that the headers come out sorted by
  // name, including the three headers the program adds.
  EXPECT_EQ(KeysOf(received.at("headers").as_object()),
            (Keys{"Authorization", "Content-Type", "Cookie", "X-FernLoop-Debug",
                  "X-FernLoop-Request-ID", "X-FernLoop-Session-ID", "X-Signature"}));
  EXPECT_EQ(StrMap(received, "headers"), (std::map<std::string, std::string>{
                                             {"Authorization", "[REDACTED]"},
                                             {"Content-Type", "text/plain"},
                                             {"Cookie", "c=1"},
                                             {"X-FernLoop-Debug", "true"},
                                             {"X-FernLoop-Request-ID", "req_ok"},
                                             {"X-FernLoop-Session-ID", sid_},
                                             {"X-Signature", "[REDACTED]"},
                                         }));
  // The body survives the JSON round trip byte for byte, NUL and C1 characters included.
  EXPECT_EQ(Str(received, "body"), body);

  const json::object& response = lines[2];
  EXPECT_EQ(Str(response, "request_id"), "req_ok");
  EXPECT_EQ(Int(response, "status"), 200);
  EXPECT_EQ(Str(response, "status_text"), "OK");
  EXPECT_GE(Int(response, "duration_ms"), 0);
  // 11 is the byte length of {"ok":true}. Set-Cookie and X-Signature are masked on the response
  // side too.
  EXPECT_EQ(StrMap(response, "headers"), (std::map<std::string, std::string>{
                                             {"Content-Length", "11"},
                                             {"Content-Type", "application/json"},
                                             {"Set-Cookie", "[REDACTED]"},
                                             {"X-Signature", "[REDACTED]"},
                                         }));
  EXPECT_EQ(Str(response, "body"), R"({"ok":true})");
  EXPECT_EQ(response.at("body_truncated"), json::value(false));

  EXPECT_EQ(Str(lines[3], "request_id"), "req_bin");
  EXPECT_EQ(Str(lines[4], "body_base64"), kBinaryBase64);
  EXPECT_EQ(lines[4].at("body_truncated"), json::value(false));
  EXPECT_EQ(Str(lines[6], "request_id"), "req_big");
  EXPECT_EQ(Str(lines[6], "body"), std::string(65536, 'a'));
  EXPECT_EQ(lines[6].at("body_truncated"), json::value(true));

  const json::object& failed = lines[8];
  EXPECT_EQ(Str(lines[7], "method"), "DELETE");
  EXPECT_EQ(Str(lines[7], "target"), refused + "/gone");
  EXPECT_EQ(Str(failed, "request_id"), "req_refused");
  EXPECT_EQ(Str(failed, "error"), "CONNECTION_REFUSED");
  EXPECT_EQ(Str(failed, "error_code"), "CONNECTION_REFUSED");
  EXPECT_GE(Int(failed, "duration_ms"), 0);

  // Masking is for what is shown; the endpoint got the real values.
  const auto reqs = local.requests();
  // Three requests, not four: the refused delivery never reached this server.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer delivery-secret");
  EXPECT_EQ(reqs[0].body, body);
}

TEST_F(FormatsTest, JsonLinesCarryTheSessionsOwnEvents) {
  WriteConfig(UnusedPort());
  // The extra setting, as its text says, shortens the backoff, so the reconnection after the
  // dropped relay comes well within the 10-second wait.
  auto p = Start({"listen", "--format", "json", "--insecure"},
                 "backoff_initial=100ms,backoff_max=400ms");
  ServeReadyJson(*p);
  // Valid JSON that is not a delivery object. It yields a warning line and no delivery lines.
  ASSERT_TRUE(sim_.InjectDeliveryJson("[1,2]").ok());
  ASSERT_TRUE(p->WaitForOutput("Failed to parse request: ", 10s)) << p->Output();
  // Dropping the relay produces connection.lost and then, after backoff, connection.reconnected.
  ASSERT_TRUE(sim_.DropRelay(true).ok());
  ASSERT_TRUE(p->WaitForOutput(R"("type":"connection.reconnected")", 10s)) << p->Output();

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = JsonLines(r.out);
  ExpectWellFormed(lines);
  // The first warning is the one --insecure causes at start and the second is the parse failure,
  // in that order.
  ASSERT_EQ(Types(lines),
            (std::vector<std::string>{"session.started", "warning", "warning", "connection.lost",
                                      "connection.reconnected", "session.closed"}));
  EXPECT_EQ(Str(lines[1], "message"), kInsecureWarning);
  EXPECT_EQ(Str(lines[2], "message").rfind("Failed to parse request: ", 0), 0u);
  // The text of the lost-connection error varies, so only its presence is checked.
  EXPECT_NE(Str(lines[3], "error"), "");
}

TEST_F(FormatsTest, ConcurrentDeliveriesAreMatchedByRequestId) {
  // Later deliveries answer sooner, so outcomes come out of order. Statuses
  // 200 to 203 all carry a body.
  HttpServer local([](const HttpRequest& req, HttpConn& c) {
    // The target is "/d/N", so substr(3) yields N. The delay is 30 × (12 − N mod 12) ms: N=0 waits
    // 360 ms and N=11 waits 30 ms, so within each group of twelve the later deliveries answer
    // first.
    const int n = std::stoi(req.target.substr(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (12 - n % 12)));
    // The status cycles from 200 to 203, so N=5 gets 201.
    c.Respond(200 + n % 4, "answer " + std::to_string(n));
    return true;
  });
  WriteConfig(local.port());
  auto p = Start({"listen", "--format", "json"});
  ServeReadyJson(*p);
  constexpr int kCount = 24;
  for (int n = 0; n < kCount; ++n) {
    // An empty endpoint URL makes the target come from the fallback port, which is local.port()
    // here.
    ASSERT_TRUE(sim_.InjectDelivery(
                        MakeDelivery("req_c" + std::to_string(n), "", "/d/" + std::to_string(n)))
                    .ok());
  }
  // Waiting for all 24 replies before Finish means every outcome line is already out.
  ASSERT_EQ(sim_.WaitForReplies(kCount, 20s).size(), static_cast<size_t>(kCount));
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = JsonLines(r.out);
  ExpectWellFormed(lines);
  // 2 session lines plus a received line and an outcome line per delivery: 2 + 2 × 24 = 50.
  ASSERT_EQ(lines.size(), 2u + 2 * kCount);

  // Each request ID must be received once and then answered once, after its received line. The
  // request ID is "req_c" plus N, so substr(5) yields N for the status and body check.
  std::map<std::string, size_t> received_at;
  std::set<std::string> answered;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string type = Str(lines[i], "type");
    const std::string rid = Str(lines[i], "request_id");
    if (type == "delivery.received") {
      EXPECT_TRUE(received_at.emplace(rid, i).second) << rid << " received twice";
    } else if (type == "delivery.response") {
      ASSERT_TRUE(received_at.contains(rid)) << rid << " answered before it was received";
      EXPECT_TRUE(answered.insert(rid).second) << rid << " answered twice";
      const int n = std::stoi(rid.substr(5));
      EXPECT_EQ(Int(lines[i], "status"), 200 + n % 4) << rid;
      EXPECT_EQ(Str(lines[i], "body"), "answer " + std::to_string(n)) << rid;
    }
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCount));
}

// --- events file --------------------------------------------------------------

TEST_F(FormatsTest, EventsFileIsAppendedAcrossSessions) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  const std::string file = Path("events.jsonl");

  // First session: the console shows the text view, unchanged.
  auto p = Start({"listen", "--format", "text", "--events-file", file});
  ServeReady(*p);
  Deliver(MakeDelivery("req_first", "", "/first"));
  ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Group 1 keeps the label and its padding, and only the varying digits become N. The session ID
  // is replaced by <sid> beforehand.
  static const std::regex kDuration(R"((  Duration: +)\d+ms)");
  const std::string fallback = "http://127.0.0.1:" + std::to_string(local.port());
  // An empty request body shows as "-". Content-Length 2 is the length of "ok".
  EXPECT_EQ(std::regex_replace(ReplaceAll(r.out, sid_, "<sid>"), kDuration, "$1Nms"),
            Announcement(fallback) +
                "\nReceived Delivery Attempt\n"
                "───────────────────\n"
                "  Request ID:    req_first\n"
                "  Method:        GET\n"
                "  Endpoint Path: /first\n"
                "  Request Target: " +
                fallback +
                "/first\n"
                "  Created At:    2024-05-06T07:08:09Z\n"
                "  Forwarded Headers:\n"
                "    X-FernLoop-Debug: true\n"
                "    X-FernLoop-Request-ID: req_first\n"
                "    X-FernLoop-Session-ID: <sid>\n"
                "  Request Body:\n"
                "    -\n"
                "\n"
                "Endpoint Response\n"
                "───────────────────\n"
                "  Status:        200 OK\n"
                "  Duration:      Nms\n"
                "  Response Headers:\n"
                "    Content-Length: 2\n"
                "  Response Body:\n"
                "    ok\n"
                "\n" +
                kFarewell);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In text format the events file still holds JSON lines, four for this session.
  const std::string first = home_.Read("events.jsonl");
  auto lines = JsonLines(first);
  ExpectWellFormed(lines);
  EXPECT_EQ(Types(lines), (std::vector<std::string>{"session.started", "delivery.received",
                                                    "delivery.response", "session.closed"}));
  EXPECT_EQ(Str(lines[0], "session_id"), sid_);

  // Second session, in json: the file grows by exactly what stdout carried.
  sim_.Reset();
  p = Start({"listen", "--format", "json", "--events-file", file});
  ServeReadyJson(*p);
  // An unused port, so this session records delivery.error instead of a response.
  Deliver(MakeDelivery("req_second", "http://127.0.0.1:" + std::to_string(UnusedPort()), "/"));
  r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // In json format the file grows by exactly the bytes standard output carried, after the first
  // session's lines.
  EXPECT_EQ(home_.Read("events.jsonl"), first + r.out);
  lines = JsonLines(r.out);
  EXPECT_EQ(Types(lines), (std::vector<std::string>{"session.started", "delivery.received",
                                                    "delivery.error", "session.closed"}));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FormatsTest, AnEventsFileThatCannotBeOpenedStopsTheCommandFirst) {
  WriteConfig(3000);
  // Writing dir/keep creates the directory dir, which is then used as the events path.
  home_.Write("dir/keep", "");
  // A FIFO is no record: without a reader its open would wait for one, and
  // a reader that stops reading would hold every write. It is refused at
  // once, with a reader or without, and so is a device other than /dev/null.
  ASSERT_EQ(::mkfifo(Path("alone.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("read.fifo").c_str(), 0600), 0);
  // Holding a reader on read.fifo means a writer's open would succeed at once. It is still
  // refused.
  FifoReader reader(Path("read.fifo"));
  ASSERT_TRUE(reader.ok());
  const struct {
    std::string path, reason;
  } cases[] = {
      {Path("missing/events.jsonl"), "No such file or directory"},
      {Path("dir"), "Is a directory"},
      {Path("alone.fifo"), "not a regular file"},
      {Path("read.fifo"), "not a regular file"},
      {"/dev/full", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The 20-second limit lets an open that waits on a FIFO show up as timed_out instead of
    // hanging the test.
    const ProcessResult r = RunProcess(Options({"listen", "--events-file", c.path}), 20s);
    printed_.push_back(r.out);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind at position 0 equals 0 only when the error output starts with this text, followed by
    // the usage text.
    EXPECT_EQ(r.err.rfind("Error: open events file " + c.path + ": " + c.reason + "\nUsage:\n", 0),
              0u)
        << r.err;
  }
  // No API calls were made: the events file is checked before any session is created.
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

// A path is outside text too: typed, pasted or generated, it may hold control
// characters, which the error report shows as \xNN rather than sends to the
// terminal.
TEST_F(FormatsTest, PathsInOptionErrorsCannotDriveTheTerminal) {
  WriteConfig(3000);
  // The path holds ESC, BEL, CR and a 0x9b byte. Each is shown as \xNN (CR as \x0d), and printable
  // characters such as "]0;t" are kept.
  const std::string events = Path("missing/a\x1b]0;t\x07\r\x9b.jsonl");
  const std::string events_shown = Path("missing/a\\x1b]0;t\\x07\\x0d\\x9b.jsonl");
  const std::string ca = Path("ca\x1b[2J\x7f.pem");
  const std::string ca_shown = Path("ca\\x1b[2J\\x7f.pem");
  // The same shown path appears twice in the --cacert error, for both listen and replay.
  const std::string ca_error = "Error: invalid argument \"" + ca_shown +
                               "\" for \"--cacert\" flag: open " + ca_shown +
                               ": No such file or directory\nUsage:\n";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"listen", "--events-file", events},
       "Error: open events file " + events_shown + ": No such file or directory\nUsage:\n"},
      {{"listen", "--cacert", ca}, ca_error},
      {{"replay", "req_any", "--cacert", ca}, ca_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ProcessResult r = RunToEnd(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
  }
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(FormatsTest, AnEventsFileThatFailsLaterIsAWarning) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  // The file is at the size limit: its first write fails, as on a full disk.
  const std::string file = Path("events.jsonl");
  const std::string earlier = EarlierRecord(8192);
  home_.Write("events.jsonl", earlier);
  const std::string message = "Failed to write the events file: File too large";
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    sim_.Reset();
    // Each format gets its own process started under the size limit.
    Process p(SizeLimited(Options({"listen", "--format", format, "--events-file", file}), 8));
    // The ready marker differs by format: the session.started line in json, the waiting text in
    // text.
    ServeReady(p, format == "json" ? R"("type":"session.started")" : "Waiting for requests");
    // The delivery is still answered with 200 although the events file cannot be written.
    EXPECT_NE(Deliver(MakeDelivery("req_" + format, "", "/")).find(R"("status":200)"),
              std::string::npos);
    const ProcessResult r = Finish(p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (format == "text") {
      const std::string out = ReplaceAll(r.out, sid_, "<sid>");
      const std::string announce = Announcement("http://127.0.0.1:" + std::to_string(local.port()));
      // In text the warning comes straight after the announcement, before the delivery block. It
      // appears once, although later lines would also have been written to the file.
      EXPECT_EQ(out.substr(0, announce.size()), announce);
      EXPECT_EQ(out.substr(announce.size()).rfind("⚠ " + message + "\n", 0), 0u) << out;
      EXPECT_EQ(Count(out, message), 1u) << out;
      EXPECT_EQ(Count(out, "Endpoint Response\n"), 1u) << out;
      EXPECT_TRUE(out.ends_with(kFarewell));
    } else {
      const auto lines = JsonLines(r.out);
      ExpectWellFormed(lines);
      // In json the warning is its own line, right after session.started.
      ASSERT_EQ(Types(lines),
                (std::vector<std::string>{"session.started", "warning", "delivery.received",
                                          "delivery.response", "session.closed"}));
      EXPECT_EQ(Str(lines[1], "message"), message);
    }
    // Nothing was appended, not even part of a line.
    EXPECT_EQ(home_.Read("events.jsonl"), earlier);
  }
}

TEST_F(FormatsTest, AWriteThatFailsLeavesNoPartOfALine) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  // 512 bytes below the limit: the session's first line fits, the
  // delivery's does not, and the file system takes only a part of it.
  const std::string file = Path("events.jsonl");
  // 7680 bytes, or 30 lines, leave 512 bytes below the 8 KiB limit.
  const std::string earlier = EarlierRecord(8192 - 512);
  home_.Write("events.jsonl", earlier);
  Process p(SizeLimited(Options({"listen", "--format", "json", "--events-file", file}), 8));
  ServeReadyJson(p);
  sim::Delivery big = MakeDelivery("req_big", "", "/big", "POST");
  // A 2000-byte body makes the received line far larger than the room left after session.started.
  big.body = std::string(2000, 'b');
  EXPECT_NE(Deliver(big).find(R"("status":200)"), std::string::npos);
  ProcessResult r = Finish(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = JsonLines(r.out);
  ExpectWellFormed(lines);
  // Five lines on standard output: the session's four and one warning.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(Count(r.out, R"("message":"Failed to write the events file: File too large")"), 1u)
      << r.out;
  // What the file kept is whole lines: the earlier record and the session's
  // first line, exactly as standard output carried it.
  const std::string first = r.out.substr(0, r.out.find('\n') + 1);
  ASSERT_NE(first.find(R"({"type":"session.started",)"), std::string::npos) << first;
  // The file holds the earlier record plus that first line; none of the partly written received
  // line is left.
  EXPECT_EQ(home_.Read("events.jsonl"), earlier + first);

  // The next session, with room again, appends line after line.
  sim_.Reset();
  // Started without the size limit, so this session can append again.
  auto next = Start({"listen", "--format", "json", "--events-file", file});
  ServeReadyJson(*next);
  Deliver(MakeDelivery("req_next", "", "/next"));
  r = Finish(*next);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string record = home_.Read("events.jsonl");
  EXPECT_EQ(record, earlier + first + r.out);
  lines = JsonLines(record);
  // 7680 / 256 = 30 earlier lines, plus 1 kept line, plus 4 from this session: 35 lines.
  EXPECT_EQ(lines.size(), earlier.size() / 256 + 1 + 4);
}

TEST_F(FormatsTest, AnUnterminatedLastLineIsEndedBeforeTheNextSession) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  const std::string file = Path("events.jsonl");
  // Cut short by something else: another program, a crash.
  const std::string earlier = R"({"type":"session.started","time":"2024-01-01T00:00:00.000Z"})"
                              "\n"
                              R"({"type":"delivery.rec)";
  home_.Write("events.jsonl", earlier);
  auto p = Start({"listen", "--format", "json", "--events-file", file});
  ServeReadyJson(*p);
  Deliver(MakeDelivery("req_after_cut", "", "/"));
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(JsonLines(r.out).size(), 4u) << r.out;
  // The program adds a newline before its own first line, so the cut line is ended and left as it
  // was, not joined to the new output.
  EXPECT_EQ(home_.Read("events.jsonl"), earlier + "\n" + r.out);
}

TEST_F(FormatsTest, DevNullTakesTheEventsQuietly) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  // /dev/null is accepted, though /dev/full and other devices are refused.
  auto p = Start({"listen", "--format", "json", "--events-file", "/dev/null"});
  ServeReadyJson(*p);
  EXPECT_NE(Deliver(MakeDelivery("req_null", "", "/")).find(R"("status":200)"), std::string::npos);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Types(JsonLines(r.out)),
            (std::vector<std::string>{"session.started", "delivery.received", "delivery.response",
                                      "session.closed"}));
}

TEST_F(FormatsTest, AStandardOutputNobodyReadsHoldsUpNeitherTheEventsFileNorCtrlC) {
  // Each reply is 4000 bytes, which adds to the size of every response line.
  HttpServer local(Answer(200, "OK", std::string(4000, 'r')));
  WriteConfig(local.port());
  const std::string file = Path("events.jsonl");
  const std::string fifo = Path("stdout.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoReader reader(fifo);
  ASSERT_TRUE(reader.ok());
  Process p(AfterShell(Options({"listen", "--format", "json", "--events-file", file}),
                       "exec >'" + fifo + "'"));
  // With standard output unread, readiness is taken from the simulator seeing the session.
  const std::string sid = WaitForRelaySession(sim_, 20s);
  ASSERT_FALSE(sid.empty());
  // Returns an empty string until the program creates the file.
  auto record = [&] { return home_.Exists("events.jsonl") ? home_.Read("events.jsonl") : ""; };

  // Far more than a pipe holds, far less than what the program queues for
  // standard output before it holds deliveries back.
  constexpr size_t kCount = 40;
  for (size_t i = 0; i < kCount; ++i) {
    sim::Delivery d = MakeDelivery("req_unread_" + std::to_string(i), "", "/unread", "POST");
    d.body = std::string(4000, 'q');
    ASSERT_TRUE(sim_.InjectDelivery(d).ok());
  }
  // All 40 are answered and recorded in the events file while standard output stays blocked.
  EXPECT_EQ(sim_.WaitForReplies(kCount, 30s).size(), kCount);
  EXPECT_TRUE(
      WaitUntil([&] { return Count(record(), R"("type":"delivery.response")") == kCount; }, 20s))
      << Count(record(), R"("type":"delivery.response")") << " responses in the events file";

  // Past that bound new deliveries are held back, before they are shown.
  constexpr size_t kMore = 100;
  for (size_t i = 0; i < kMore; ++i) {
    sim::Delivery d = MakeDelivery("req_held_" + std::to_string(i), "", "/held", "POST");
    d.body = std::string(60000, 'h');
    ASSERT_TRUE(sim_.InjectDelivery(d).ok());
  }
  size_t replied = 0;
  // The reply count is sampled every 500 ms. The loop stops after three samples in a row without
  // change (1.5 s steady) or after 120 samples (60 s).
  for (int still = 0, waited = 0; still < 3 && waited < 120; ++waited) {
    std::this_thread::sleep_for(500ms);
    const size_t now = sim_.Replies().size();
    still = now == replied ? still + 1 : 0;
    replied = now;
  }
  // Fewer than all 140 were answered, which shows deliveries being held back.
  EXPECT_LT(replied, kCount + kMore);

  // Ctrl+C closes the session all the same, and the events file gets its
  // last line, although standard output holds the program's output.
  p.Signal(SIGINT);
  // The session close still reaches the gateway while standard output is blocked.
  EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid + "/close", 20s));
  // On failure, only the last 300 bytes of the record are printed.
  EXPECT_TRUE(WaitUntil([&] { return Count(record(), R"({"type":"session.closed",)") == 1; }, 20s))
      << record().substr(record().size() > 300 ? record().size() - 300 : 0);

  // Read at last, standard output carries all of it, and the program ends.
  const std::string out = reader.ReadToEnd(60s);
  ProcessResult r = p.Wait(20s);
  printed_.push_back(out);
  printed_.push_back(r.err);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Standard output and the events file carry the same bytes.
  EXPECT_EQ(out, record());
  const auto lines = JsonLines(out);
  ExpectWellFormed(lines);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Str(lines.front(), "type"), "session.started");
  EXPECT_EQ(Str(lines.back(), "type"), "session.closed");
  // Every delivery shown is finished: answered, or ended by the shutdown.
  const size_t received = Count(out, R"({"type":"delivery.received",)");
  const size_t answered = Count(out, R"({"type":"delivery.response",)");
  const size_t ended = Count(out, R"({"type":"delivery.error",)");
  EXPECT_EQ(received, answered + ended);
  EXPECT_EQ(answered, sim_.Replies().size());
}

TEST_F(FormatsTest, AClosedStandardOutputNeverLandsInTheEventsFile) {
  // Started with standard output closed, the program must not hand its
  // number to the events file: the record would fill with console text.
  WriteConfig(UnusedPort());
  const std::string file = Path("events.jsonl");
  for (const std::string format : {"text", "compact"}) {
    SCOPED_TRACE(format);
    ProcessOptions o = Options({"listen", "--format", format, "--events-file", file});
    // `exec >&-` closes descriptor 1 before the program starts. A file opened next could take that
    // number.
    const std::vector<std::string> shell = {"/bin/bash", "-c", R"(exec >&-; exec "$@")", "bash"};
    o.argv.insert(o.argv.begin(), shell.begin(), shell.end());
    // Unwritable standard output asks the session to stop, as a closed pipe does.
    const ProcessResult r = RunProcess(o, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  const std::string record = home_.Read("events.jsonl");
  const auto lines = JsonLines(record);
  ExpectWellFormed(lines);
  // Two sessions, each with only its session.started and session.closed lines. Any console text in
  // the file would break ExpectWellFormed or these types.
  EXPECT_EQ(Types(lines), (std::vector<std::string>{"session.started", "session.closed",
                                                    "session.started", "session.closed"}))
      << record;
}

// --- options ------------------------------------------------------------------

TEST_F(FormatsTest, BadFormatsAndCaFilesAreOptionErrorsBeforeAnythingConnects) {
  WriteConfig(3000);
  // The CA cases cover an empty file, plain text, PEM armour around text that is not base64, and a
  // directory, created by writing certs/keep.
  home_.Write("empty.pem", "");
  home_.Write("text.pem", "not a certificate\n");
  home_.Write("broken.pem",
              "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  home_.Write("certs/keep", "");
  const struct {
    std::vector<std::string> args;
    std::string value, flag, why;
  } cases[] = {
      {{"--format", "yaml"}, "yaml", "format", "must be text, json or compact"},
      {{"--format", "JSON"}, "JSON", "format", "must be text, json or compact"},
      {{"--cacert", Path("none.pem")},
       Path("none.pem"),
       "cacert",
       "open " + Path("none.pem") + ": No such file or directory"},
      {{"--cacert", Path("empty.pem")},
       Path("empty.pem"),
       "cacert",
       "no PEM certificate in " + Path("empty.pem")},
      {{"--cacert", Path("text.pem")},
       Path("text.pem"),
       "cacert",
       "no PEM certificate in " + Path("text.pem")},
      {{"--cacert", Path("broken.pem")},
       Path("broken.pem"),
       "cacert",
       "no PEM certificate in " + Path("broken.pem")},
      {{"--cacert", Path("certs")}, Path("certs"), "cacert", Path("certs") + " is a directory"},
  };
  for (const std::string command : {"listen", "replay"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {command};
      // replay needs a request ID before its options.
      if (command == "replay") args.emplace_back("req_any");
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(command + " " + c.args[0] + " " + c.args[1]);
      const ProcessResult r = RunToEnd(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      // Every case gets the same error shape, naming the value, the flag and the reason.
      EXPECT_EQ(r.err.rfind("Error: invalid argument \"" + c.value + "\" for \"--" + c.flag +
                                "\" flag: " + c.why + "\nUsage:\n",
                            0),
                0u)
          << r.err;
    }
  }
  // No API calls: the options are checked before anything connects.
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

// --- hostile input --------------------------------------------------------------

TEST_F(FormatsTest, BinaryBodiesControlsAndHugeHeadersInEveryFormat) {
  // A body that tries to set the terminal's title, then bytes that are not
  // UTF-8; the request body clears the screen.
  const std::string reply = "\x1b]0;pwned\x07"s + std::string(kBinary, kBinarySize);
  // The expected body_base64 of `reply`.
  const std::string reply_base64 = "G10wO3B3bmVkB4lQTkcNChoKAP/+";
  const std::string request_body = "\x1b[2J\x1b[31mred\x07";
  // 60000-byte header values, both in the request and in the reply.
  const std::string huge(60000, 'h');
  HttpServer local([&](const HttpRequest&, HttpConn& c) {
    // \xe9 on its own is not valid UTF-8.
    c.Respond(200, reply, {{"X-Huge-Reply", huge}, {"X-Latin1", "caf\xe9"}});
    return true;
  });
  WriteConfig(local.port());
  for (const std::string format : {"text", "json", "compact"}) {
    SCOPED_TRACE(format);
    sim_.Reset();
    auto p = Start({"listen", "--format", format});
    ServeReady(*p, format == "json" ? R"("type":"session.started")" : "Waiting for requests");
    sim::Delivery d = MakeDelivery("req_" + format, "", "/hostile", "POST");
    d.headers = {{"X-Huge", huge}};
    d.body = request_body;
    const std::string answer = Deliver(d);
    // Only the first 300 bytes of the answer are printed on failure.
    EXPECT_NE(answer.find(R"("status":200)"), std::string::npos) << answer.substr(0, 300);
    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Nothing that drives a terminal gets through (colour is off).
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    if (format == "json") {
      ExpectNoRawControls(r.out);
      const auto lines = JsonLines(r.out);
      ExpectWellFormed(lines);
      ASSERT_EQ(lines.size(), 4u);
      // The json lines carry the huge header values whole.
      EXPECT_EQ(StrMap(lines[1], "headers")["X-Huge"], huge);
      EXPECT_EQ(Str(lines[1], "body"), request_body);
      EXPECT_EQ(StrMap(lines[2], "headers")["X-Huge-Reply"], huge);
      // A header value is text: a byte that is not UTF-8 becomes U+FFFD.
      EXPECT_EQ(StrMap(lines[2], "headers")["X-Latin1"], "caf\xef\xbf\xbd");
      EXPECT_EQ(Str(lines[2], "body_base64"), reply_base64);
    } else if (format == "text") {
      // The text view escapes each byte that is not printable as \xNN, as the path errors do.
      EXPECT_EQ(Count(r.out, "    X-Huge: " + huge + "\n"), 1u);
      EXPECT_EQ(Count(r.out, "    X-Huge-Reply: " + huge + "\n"), 1u);
      EXPECT_EQ(Count(r.out, "    X-Latin1: caf\\xe9\n"), 1u);
      EXPECT_EQ(Count(r.out, "    \\x1b[2J\\x1b[31mred\\x07\n"), 1u);
      // The CR of a CR LF line break stays.
      EXPECT_EQ(Count(r.out, "    \\x1b]0;pwned\\x07\\x89PNG\r\n    \\x1a\n    \\x00\\xff\\xfe\n"),
                1u);
    } else {
      // Compact output is one line per delivery, with the method, path and status, and no header
      // values at all.
      EXPECT_EQ(Count(r.out, "  POST  /hostile  →  200 OK  "), 1u) << r.out;
      EXPECT_EQ(r.out.find("hhhh"), std::string::npos);
    }
  }
}

TEST_F(FormatsTest, AReaderThatClosesThePipeEndsTheSessionInOrder) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  const struct {
    std::string format, first_line;
  } cases[] = {{"text", "\n"}, {"compact", "\n"}, {"json", R"({"type":"session.started",)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    sim_.Reset();
    ProcessOptions o = Options({"listen", "--format", c.format});
    // head reads one line and exits, which closes the pipe's reading end.
    const std::vector<std::string> shell = {
        "/bin/bash", "-c", R"("$@" | head -n 1; echo "exit ${PIPESTATUS[0]}" >&2)", "bash"};
    o.argv.insert(o.argv.begin(), shell.begin(), shell.end());
    Process p(o);
    const std::string sid = WaitForRelaySession(sim_, 20s);
    ASSERT_FALSE(sid.empty());
    // This waits until head has passed its one line through.
    ASSERT_TRUE(p.WaitForOutput("\n", 10s));
    // The next line the program writes finds no reader.
    const std::string close = "/api/cli/sessions/" + sid + "/close";
    bool closed = false;
    // Up to 20 deliveries, each followed by a 500 ms wait for the close call. The first output
    // after head exits hits the closed pipe.
    for (int i = 0; i < 20 && !closed; ++i) {
      (void)sim_.InjectDelivery(MakeDelivery("req_pipe_" + std::to_string(i), "", "/"));
      closed = sim_.WaitForApiCall("POST", close, 500ms);
    }
    EXPECT_TRUE(closed);
    const ProcessResult r = p.Wait(20s);
    printed_.push_back(r.out);
    EXPECT_EQ(r.exit_code, 0);
    // The program itself exited with status 0.
    EXPECT_EQ(r.err, "exit 0\n");
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << r.out;
    // Only the single line head passed on was printed.
    EXPECT_EQ(Count(r.out, "\n"), 1u) << r.out;
    // Exactly one close reaches the relay, with the code 1000.
    const auto closes = sim_.ClosesReceived();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].second, 1000);
  }
}

// --- replay -------------------------------------------------------------------

TEST_F(FormatsTest, ReplayPrintsOneJsonObjectOrOneCompactLine) {
  // A stored request for replay, whose Authorization header must not leak.
  sim::RequestDetail stored;
  stored.request_id = "req_stored";
  stored.method = "POST";
  stored.path = "/hooks/pay";
  stored.headers = {{"Authorization", "Bearer stored-secret"}};
  stored.body = "{}";
  sim_.StoreRequest(stored);
  // The reply has status 201 and a binary body; Set-Cookie is masked and X-Reply is not.
  HttpServer local(Answer(201, "Created", std::string(kBinary, kBinarySize),
                          {{"Set-Cookie", "a=b"}, {"X-Reply", "r"}}));
  const int refused = UnusedPort();
  const struct {
    std::string format;
    int port;
    std::string want;  // compact: a pattern of the line; json: its type
  } cases[] = {
      {"json", local.port(), "replay.response"},
      {"json", refused, "replay.error"},
      {"compact", local.port(),
       R"(\d\d:\d\d:\d\d\.\d{3}  POST  /hooks/pay  →  201 Created  \d+ms  req_stored\n)"},
      {"compact", refused,
       R"(\d\d:\d\d:\d\d\.\d{3}  POST  /hooks/pay  →  CONNECTION_REFUSED  \d+ms  req_stored\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.want);
    // The config is rewritten for each case, which points the replay at the local server or at the
    // refused port.
    WriteConfig(c.port);
    const ProcessResult r = RunToEnd({"replay", "req_stored", "--format", c.format});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.format == "compact") {
      EXPECT_TRUE(std::regex_match(r.out, std::regex(c.want))) << r.out;
      continue;
    }
    const auto lines = JsonLines(r.out);
    ExpectWellFormed(lines);
    // Exactly one JSON line, of the expected type.
    ASSERT_EQ(Types(lines), std::vector<std::string>{c.want});
    EXPECT_EQ(Str(lines[0], "request_id"), "req_stored");
    if (c.want == "replay.error") {
      EXPECT_EQ(Str(lines[0], "error"), "CONNECTION_REFUSED");
      EXPECT_EQ(Str(lines[0], "error_code"), "CONNECTION_REFUSED");
      continue;
    }
    EXPECT_EQ(Int(lines[0], "status"), 201);
    EXPECT_EQ(Str(lines[0], "status_text"), "Created");
    EXPECT_EQ(StrMap(lines[0], "headers"), (std::map<std::string, std::string>{
                                               {"Content-Length", "11"},
                                               {"Set-Cookie", "[REDACTED]"},
                                               {"X-Reply", "r"},
                                           }));
    EXPECT_EQ(Str(lines[0], "body_base64"), kBinaryBase64);
    EXPECT_EQ(lines[0].at("body_truncated"), json::value(false));
  }
  // Two requests: the json and compact cases that used local.port(). The refused cases never
  // reached this server.
  EXPECT_EQ(local.requests().size(), 2u);
}

}  // namespace
}  // namespace fl::test
