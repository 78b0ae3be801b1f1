// How a listen session ends when the program is told to stop: Ctrl+C,
// termination and a closed terminal, at every moment from the session's
// creation to serving. Whatever the moment, a session that the gateway
// created is closed there before the program ends. The real program against
// the in-process gateway simulator, whose answers are held back so that a
// signal lands while the program waits for them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/formats_fixture.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return std::to_string(sig);
}

class ShutdownTest : public FormatsTest {
 protected:
  // The session created since `before` was taken; waits for it, since a held
  // create call is answered after the program may be gone.
  sim::SessionInfo WaitForNewSession(const std::set<std::string>& before) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const sim::SessionInfo& s : sim_.Sessions()) {
        if (!before.contains(s.session_id)) return s;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no session created at the gateway";
    return {};
  }

  std::set<std::string> SessionIds() const {
    std::set<std::string> ids;
    for (const sim::SessionInfo& s : sim_.Sessions()) ids.insert(s.session_id);
    return ids;
  }

  // Every session the gateway ever created is closed there.
  void ExpectEverySessionClosed() {
    for (const sim::SessionInfo& s : sim_.Sessions()) {
      EXPECT_TRUE(s.closed) << "session " << s.session_id << " left open at the gateway";
    }
  }

  ProcessResult Stop(Process& p, int sig) {
    p.Signal(sig);
    ProcessResult r = p.Wait(20s);
    printed_.push_back(r.out);
    printed_.push_back(r.err);
    return r;
  }

  // The types of the lines in the events file.
  std::vector<std::string> EventTypes(const std::string& rel) {
    const auto lines = JsonLines(home_.Read(rel));
    ExpectWellFormed(lines);
    return Types(lines);
  }
};

// A closed terminal ends the session the way termination does: in order,
// with the same output and exit status, closed at the gateway and recorded
// as closed in the events file.
TEST_F(ShutdownTest, AHangUpEndsAServingSessionAsTerminationDoes) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(sig));
    sim_.Reset();
    WriteConfig(3000);
    const std::string events = "events-" + SignalName(sig) + ".jsonl";
    auto p = Start({"listen", "--events-file", Path(events)});
    ServeReady(*p);
    const ProcessResult r = Stop(*p, sig);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"), Announcement("http://127.0.0.1:3000") + kFarewell);
    EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/close", 1s));
    const auto closes = sim_.ClosesReceived();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].second, 1000);
    ExpectEverySessionClosed();
    EXPECT_EQ(EventTypes(events), (std::vector<std::string>{"session.started", "session.closed"}));
  }
}

// A terminal that goes away sends more than one hang-up (the shell passes
// its own on, the kernel another as the shell exits); the later ones must
// not cut short a shutdown that is waiting for the gateway.
TEST_F(ShutdownTest, RepeatedHangUpsDoNotCutTheShutdownShort) {
  WriteConfig(3000);
  auto p = Start({"listen", "--events-file", Path("events.jsonl")});
  ServeReady(*p);
  sim_.StallApi(2s, sim::Route::kCloseSession);
  p->Signal(SIGHUP);
  ASSERT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/close", 10s));
  p->Signal(SIGHUP);
  p->Signal(SIGHUP);
  const ProcessResult r = p->Wait(20s);
  printed_.push_back(r.out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"), Announcement("http://127.0.0.1:3000") + kFarewell);
  ExpectEverySessionClosed();
  EXPECT_EQ(EventTypes("events.jsonl"),
            (std::vector<std::string>{"session.started", "session.closed"}));
}

// Started under nohup, the program is meant to outlive its terminal: a
// hang-up changes nothing, and Ctrl+C still ends the session in order.
TEST_F(ShutdownTest, UnderNohupAHangUpIsIgnored) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  ProcessOptions o = Options({"listen", "--format", "compact"});
  o.ignored_signals = {SIGHUP};
  Process p(o);
  ServeReady(p, "  Waiting for requests...\n\n");
  p.Signal(SIGHUP);
  p.Signal(SIGHUP);
  const std::string reply = Deliver(MakeDelivery("req_after_hangup", "", "/after"));
  EXPECT_NE(reply.find(R"("status":200)"), std::string::npos) << reply;
  const ProcessResult r = Stop(p, SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(kFarewell)) << r.out;
  ExpectEverySessionClosed();
}

// The real thing: the terminal the program runs on is closed while it
// serves. Nothing can be shown any more, but the session is closed at the
// gateway and in the events file, and the program ends as on SIGTERM.
TEST_F(ShutdownTest, ClosingTheTerminalClosesTheSession) {
  WriteConfig(3000);
  ProcessOptions o = Options({"listen", "--events-file", Path("events.jsonl")});
  o.stdin_devnull = false;
  o.pty = true;
  Process p(o);
  ASSERT_TRUE(p.WaitForOutput("  Waiting for requests...", 20s)) << p.Output();
  sid_ = WaitForRelaySession(sim_, 10s);
  ASSERT_FALSE(sid_.empty());
  std::this_thread::sleep_for(300ms);
  p.HangUp();
  const ProcessResult r = p.Wait(20s);
  printed_.push_back(r.out);
  printed_.push_back(r.err);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/close", 1s));
  ExpectEverySessionClosed();
  EXPECT_EQ(EventTypes("events.jsonl"),
            (std::vector<std::string>{"session.started", "session.closed"}));
}

// Each stop signal while the relay handshake is still unanswered: the
// session exists at the gateway and is announced, so it ends as from
// serving, closed at the gateway. Also when the held handshake is then
// refused: the program was stopping, so that is no connection failure.
TEST_F(ShutdownTest, ASignalDuringTheRelayHandshakeClosesTheSession) {
  for (bool refused : {false, true}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(SignalName(sig) + (refused ? ", handshake refused" : ""));
      sim_.Reset();
      sim_.StallHandshakes(3s);
      if (refused) sim_.RefuseHandshakes(1, 503);
      WriteConfig(3000);
      const std::string events = "events-" + SignalName(sig) + std::to_string(refused) + ".jsonl";
      const auto before = SessionIds();
      auto p = Start({"listen", "--events-file", Path(events)});
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (sim_.Handshakes().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(sim_.Handshakes().size(), 1u) << p->Output();
      const sim::SessionInfo s = WaitForNewSession(before);
      const ProcessResult r = Stop(*p, sig);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(ReplaceAll(r.out, s.session_id, "<sid>"),
                Announcement("http://127.0.0.1:3000") + kFarewell);
      EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + s.session_id + "/close", 1s));
      ExpectEverySessionClosed();
      EXPECT_EQ(EventTypes(events),
                (std::vector<std::string>{"session.started", "session.closed"}));
    }
  }
}

// Each stop signal while the gateway has not yet answered the create call:
// the program ends as that signal ends it, printing nothing, as before the
// session exists, but the session that the answer brings is closed first.
TEST_F(ShutdownTest, ASignalWhileTheSessionIsCreatedClosesWhatTheGatewayCreated) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(sig));
    sim_.Reset();
    sim_.StallApi(2s, sim::Route::kCreateSession);
    WriteConfig(3000);
    const auto before = SessionIds();
    auto p = Start({"listen", "--events-file", Path("events.jsonl")});
    ASSERT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions", 20s));
    const ProcessResult r = Stop(*p, sig);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const sim::SessionInfo s = WaitForNewSession(before);
    EXPECT_TRUE(s.closed) << "session left open at the gateway";
    EXPECT_EQ(home_.Read("events.jsonl"), "");
  }
}

// Signals at moments spread over the whole start, from before the create
// call to serving, with the gateway slow to answer both the create call and
// the relay handshake. However the program ended, every session the gateway
// created is closed there, and the program either ended by the signal
// without a word (the session did not exist yet) or said goodbye.
TEST_F(ShutdownTest, SignalsAtAnyMomentOfTheStartLeaveNoSessionOpen) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int n = 0;
  for (auto after :
       {0ms, 40ms, 120ms, 250ms, 400ms, 550ms, 700ms, 850ms, 1000ms, 1300ms, 1600ms, 2000ms}) {
    const int sig = signals[n++ % 3];
    SCOPED_TRACE(SignalName(sig) + " after " + std::to_string(after.count()) + " ms");
    sim_.Reset();
    sim_.StallApi(500ms, sim::Route::kCreateSession);
    sim_.StallHandshakes(500ms);
    WriteConfig(3000);
    const auto before = SessionIds();
    auto p = Start({"listen"});
    std::this_thread::sleep_for(after);
    const ProcessResult r = Stop(*p, sig);
    ASSERT_FALSE(r.timed_out);
    if (r.signal != 0) {
      EXPECT_EQ(r.signal, sig);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(kFarewell)) << r.out;
    }
    EXPECT_EQ(r.err, "");
    // A create call still held by the gateway when the program ended by its
    // signal has to be answered before it can be judged.
    if (!sim_.ApiCalls().empty()) {
      EXPECT_TRUE(WaitForNewSession(before).closed) << "session left open at the gateway";
    }
    ExpectEverySessionClosed();
  }
}

// The onboarding runs the same session; a closed terminal ends it in order.
TEST_F(ShutdownTest, AHangUpEndsTheOnboardingSessionInOrder) {
  WriteConfig(3000);
  ProcessOptions o = Options({});
  o.stdin_devnull = false;
  o.pty = true;
  Process p(o);
  ASSERT_TRUE(p.WaitForOutput("Waiting for requests...", 20s)) << p.Output();
  sid_ = WaitForRelaySession(sim_, 10s);
  ASSERT_FALSE(sid_.empty());
  std::this_thread::sleep_for(300ms);
  p.Signal(SIGHUP);
  const ProcessResult r = p.Wait(20s);
  printed_.push_back(r.out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  std::string out = r.out;
  std::erase(out, '\r');
  EXPECT_TRUE(out.ends_with("  Waiting for requests...\n\n" + std::string(kFarewell))) << out;
  EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/close", 1s));
  ExpectEverySessionClosed();
}

}  // namespace
}  // namespace fl::test
