/*
 * Drives DeliveryHandler end to end on a private io_context. Each test builds a Forwarder aimed at
 * a local test HTTP server, or at a port nothing listens on, then spawns Handle for one message
 * and turns the loop until the completion handler marks it done. Replies land in RecordedReplies,
 * emitted events in a vector and records in a History, so each test can check all three outcomes
 * of one message side by side. Build must run before Start, and Start before Finish or Turn,
 * because Start restarts the loop and resets the done flag.
 */
#include "session/delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"

namespace fl::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Keeps every reply; once closed, refuses them as a closed connection does.
class RecordedReplies : public ReplySink {
 public:
  // Records the message before looking at closed, so a refused reply still shows up in sent; the
  // shutdown test relies on this to see that a reply was offered at all.
  asio::awaitable<Status> Send(wire::Message m) override {
    sent.push_back(std::move(m));
    if (closed) co_return Error("connection closed");
    co_return Status::Ok();
  }
  std::vector<wire::Message> sent;
  bool closed = false;
};

// Builds a relay request whose payload is the given text; every other field keeps its default. The
// reply's request id "r_1" in the answer test therefore has to come from the payload.
wire::Message DeliveryMessage(std::string_view payload) {
  wire::Message m;
  m.type = wire::kTypeRelayRequest;
  m.payload = std::string(payload);
  return m;
}

// A minimal delivery: request id r_1, POST to /hook with body "b". The history record and the
// reply are looked up by that id.
constexpr char kDelivery[] = R"({"request_id":"r_1","method":"POST","path":"/hook","body":"b"})";

// One handler on a loop of the test's own, forwarding to `port`.
class DeliveryTest : public testing::Test {
 protected:
  void Build(int port, OutputWriter* writer = nullptr) {
    forward::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.timeout = 20s;
    o.session_id = "s_1";
    forwarder_ = std::make_unique<forward::Forwarder>(engine_, std::move(o));
    handler_ = std::make_unique<DeliveryHandler>(
        ioc_.get_executor(), *forwarder_, replies_, history_, "s_1", writer,
        [this](EventBody e) { events_.push_back(std::move(e)); });
  }

  // Starts handling `m`; Turn or Finish runs it.
  void Start(wire::Message m) {
    // Reset before spawning, because one test may Start several messages in turn, and a stale true
    // would let Finish return at once.
    done_ = false;
    ioc_.restart();  // a loop that ran out of work stays stopped otherwise
    // After Start, this completion handler is the only place done_ and failed_ change. An
    // exception escaping Handle sets failed_, which Finish then reports.
    asio::co_spawn(ioc_, handler_->Handle(std::move(m)), [this](std::exception_ptr e) {
      failed_ = e != nullptr;
      done_ = true;
    });
  }
  // Runs the loop until the message is handled (or 20 s passed).
  void Finish() {
    // Each run_one_for waits at most 100 ms, so the deadline is checked at least that often even
    // while the loop has nothing ready.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done_ && std::chrono::steady_clock::now() < until) ioc_.run_one_for(100ms);
    ASSERT_TRUE(done_) << "the message was never handled";
    EXPECT_FALSE(failed_);
  }
  // Runs the loop for `d` at least.
  void Turn(std::chrono::milliseconds d) {
    // Unlike Finish, this does not stop once the message is handled; tests use it to let time pass
    // while checking that nothing has happened yet.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) ioc_.run_one_for(10ms);
  }

  template <typename T>
  const T* EventAt(size_t i) const {
    // Returns null both when i is out of range and when the event at i has another type, so one
    // ASSERT_NE covers both checks.
    return i < events_.size() ? std::get_if<T>(&events_[i]) : nullptr;
  }

  // Declared first so it is destroyed last: engine_ is built from it and handler_ gets its
  // executor.
  asio::io_context ioc_;
  http::Engine engine_{ioc_};
  // Created in Build, since each test chooses its port only there.
  std::unique_ptr<forward::Forwarder> forwarder_;
  history::History history_{10};
  RecordedReplies replies_;
  std::vector<EventBody> events_;
  std::unique_ptr<DeliveryHandler> handler_;
  bool done_ = false;
  bool failed_ = false;
};

TEST_F(DeliveryTest, PingsAreAnsweredAndOtherTypesIgnored) {
  // Nothing answers on this port, and nothing in this test should forward.
  Build(test::UnusedPort());
  wire::Message ping;
  ping.type = wire::kTypePing;
  Start(ping);
  Finish();
  ASSERT_EQ(replies_.sent.size(), 1u);
  EXPECT_EQ(replies_.sent[0].type, "pong");
  EXPECT_EQ(replies_.sent[0].payload, "");

  // Each Start/Finish pair handles one message to its end before the next one starts, so the
  // counts below cover all four types.
  for (std::string type : {"pong", "", "relay.response", "something.else"}) {
    wire::Message m;
    m.type = type;
    m.payload = kDelivery;
    Start(m);
    Finish();
  }
  EXPECT_EQ(replies_.sent.size(), 1u);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(history_.Count(), 0);
}

TEST_F(DeliveryTest, AnUndecodableDeliveryIsReportedAndNeitherForwardedNorAnswered) {
  test::HttpServer endpoint(
      [](const test::HttpRequest&, test::HttpConn& c) { return c.Respond(200, ""); });
  Build(endpoint.port());
  // "[1,2]" is valid JSON but not an object, so it fails as a delivery and yields ParseFailed.
  Start(DeliveryMessage("[1,2]"));
  Finish();
  ASSERT_EQ(events_.size(), 1u);
  const ParseFailed* failed = EventAt<ParseFailed>(0);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->message, "");
  EXPECT_TRUE(replies_.sent.empty());
  EXPECT_EQ(history_.Count(), 0);
  // Zero accepted connections shows that no forward was even attempted, not merely that one
  // failed.
  EXPECT_EQ(endpoint.connections_accepted(), 0);
}

TEST_F(DeliveryTest, AnAnswerIsShownRecordedAndRelayed) {
  test::HttpServer endpoint([](const test::HttpRequest&, test::HttpConn& c) {
    // Answers 201 with reason "Created" and body "hi"; the event, the record and the reply must
    // all carry them.
    return c.Respond(201, "hi", {}, "Created");
  });
  Build(endpoint.port());
  Start(DeliveryMessage(kDelivery));
  Finish();

  // Two events, in order: DeliveryReceived before forwarding and DeliveryFinished after it.
  ASSERT_EQ(events_.size(), 2u);
  const DeliveryReceived* received = EventAt<DeliveryReceived>(0);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->delivery->target,
            "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/hook");
  EXPECT_EQ(received->delivery->forwarded_headers.at("X-FernLoop-Session-ID"), "s_1");
  const DeliveryFinished* finished = EventAt<DeliveryFinished>(1);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->result->ok());
  EXPECT_EQ(finished->result->status, 201);

  const auto record = history_.Get("r_1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, 201);
  EXPECT_EQ(record->error, "");
  EXPECT_EQ(record->error_code, "");
  ASSERT_NE(record->response, nullptr);
  EXPECT_EQ(record->response->body, "hi");

  ASSERT_EQ(replies_.sent.size(), 1u);
  const wire::Message& reply = replies_.sent[0];
  EXPECT_EQ(reply.type, wire::kTypeRelayResponse);
  EXPECT_EQ(reply.request_id, "r_1");
  EXPECT_EQ(reply.session_id, "s_1");
  // Each fragment is matched with its trailing comma, so the field must be followed by another
  // one, not merely be present.
  EXPECT_NE(reply.payload.find(R"("status":201,)"), std::string::npos) << reply.payload;
  EXPECT_NE(reply.payload.find(R"("body":"hi",)"), std::string::npos) << reply.payload;
}

TEST_F(DeliveryTest, AFailureIsRecordedWithItsCodeAndRelayedAsItsText) {
  // With nothing listening on the port, the forward fails as a connection refusal.
  Build(test::UnusedPort());
  Start(DeliveryMessage(kDelivery));
  Finish();

  ASSERT_EQ(events_.size(), 2u);
  const DeliveryFinished* finished = EventAt<DeliveryFinished>(1);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->result->failure.has_value());
  EXPECT_EQ(finished->result->failure->code, forward::FailureCode::kConnectionRefused);

  const auto record = history_.Get("r_1");
  ASSERT_TRUE(record.has_value());
  // Error text and code are the same string here because the failure has no detail; with a detail
  // the text becomes code, colon and detail.
  EXPECT_EQ(record->error, "CONNECTION_REFUSED");
  EXPECT_EQ(record->error_code, "CONNECTION_REFUSED");
  EXPECT_EQ(record->response, nullptr);

  ASSERT_EQ(replies_.sent.size(), 1u);
  // A failure is answered with the relay error type rather than a relay response.
  EXPECT_EQ(replies_.sent[0].type, wire::kTypeRelayError);
  EXPECT_NE(replies_.sent[0].payload.find(
                R"("error_code":"CONNECTION_REFUSED","message":"CONNECTION_REFUSED",)"),
            std::string::npos)
      << replies_.sent[0].payload;
}

TEST_F(DeliveryTest, AForwardCancelledByShutdownIsStillShownAndRecorded) {
  std::atomic<bool> release{false};
  // Holds the connection until release is set or 20 s pass, then returns false without responding,
  // so the forward stays in flight.
  test::HttpServer endpoint([&](const test::HttpRequest&, test::HttpConn&) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return false;
  });
  Build(endpoint.port());
  Start(DeliveryMessage(kDelivery));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (endpoint.requests().empty() && std::chrono::steady_clock::now() < until) Turn(10ms);
  ASSERT_EQ(endpoint.requests().size(), 1u);

  // What a session does at shutdown: the connection closes, then the
  // engine, which ends the forward in flight.
  replies_.closed = true;
  engine_.Close();
  // Finish can return now only because closing the engine cancels the forward; the reply that
  // follows is refused by the closed sink.
  Finish();
  // Lets the endpoint's handler stop waiting before endpoint is destroyed at the end of the test.
  release = true;

  ASSERT_EQ(events_.size(), 2u);
  const DeliveryFinished* finished = EventAt<DeliveryFinished>(1);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->result->failure.has_value());
  EXPECT_EQ(finished->result->failure->code, forward::FailureCode::kNetworkError);
  EXPECT_EQ(
      finished->result->failure->detail,
      "Post \"http://127.0.0.1:" + std::to_string(endpoint.port()) + "/hook\": context canceled");
  EXPECT_EQ(history_.Count(), 1);
  // The reply was offered and refused; nothing else happened to it.
  EXPECT_EQ(replies_.sent.size(), 1u);
}

TEST_F(DeliveryTest, AFullOutputHoldsADeliveryBackUntilThereIsRoom) {
  // Writes to the pipe after its read end closes would otherwise raise SIGPIPE and end the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  test::HttpServer endpoint(
      [](const test::HttpRequest&, test::HttpConn& c) { return c.Respond(200, "ok"); });
  {
    // 64 << 10 is 65,536 bytes, while the pushes below total 256 × 4096 = 1,048,576 bytes, far
    // beyond this bound.
    OutputWriter writer(64 << 10);
    // Far more than the pipe and the bound hold, and nobody reads.
    const std::string block(4096, 's');
    for (int i = 0; i < 256; ++i) writer.Push(fds[1], block);
    Build(endpoint.port(), &writer);
    Start(DeliveryMessage(kDelivery));
    // Half a second with no event and no accepted connection shows that the handler waits on the
    // writer before it shows or forwards anything.
    Turn(500ms);
    EXPECT_TRUE(events_.empty()) << "shown while the output was full";
    EXPECT_EQ(endpoint.connections_accepted(), 0) << "forwarded while the output was full";

    writer.StopHolding();
    Finish();
    EXPECT_EQ(events_.size(), 2u);
    EXPECT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(replies_.sent.size(), 1u);
    // The writer's end fails once nobody can read, so the writer can end.
    ::close(fds[0]);
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace fl::session
