// A stand-in for a debug session with its inspector, for the browser tests.
// It serves the inspector on 127.0.0.1 (any free port, or --listen ADDR),
// prints "Inspector: <URL>" on standard output, and then takes one JSON
// command per line on standard input:
//   {"deliver":{"request_id":"r_1","method":"POST","path":"/orders",
//               "target":"http://127.0.0.1:3000/orders","headers":{...},
//               "body":"...","timeout_ms":5000}}
//       publishes delivery.received (sensitive header values masked, as the
//       session does), sends the request to its target for real, publishes
//       delivery.response (status_text: the endpoint's reason phrase) or
//       delivery.error (error_code beside error); prints "forwarded <id>"
//   {"event":{...}}            records and publishes one event as it is
//                              (an "inspector.*" notice is only published);
//                              prints "published <type>"
//   {"bulk":{"count":3000}}    records and publishes that many made-up
//                              deliveries with their responses at once;
//                              prints "bulk <count>"
// The HAR file of the page lists every delivery forwarded or made up.
// A replay from the page sends the stored request (unmasked) to its target
// again and prints "replayed <id>"; an edited replay, checked and with its
// masked values put back as the session does it, prints "edited <id>". The
// harness ends when its standard input closes.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/headers.h"
#include "base/time_text.h"
#include "console/redact.h"
#include "inspect/edited_delivery.h"
#include "inspect/har.h"
#include "inspect/key.h"
#include "inspect/response.h"
#include "inspect/server.h"
#include "json/decode.h"
#include "json/encode.h"
#include "tests/support/http_call.h"

namespace fl::test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Header names whose values are masked in published events, replay outcomes and the HAR file, put
// back in edited replays, and returned by Reveal.
const std::vector<std::string> kSensitive = {"authorization", "cookie", "set-cookie"};

// The current UTC time as events carry it.
std::string Now() {
  return fl::FormatUtcMillis(std::chrono::system_clock::now());
}

// Flushes each line at once: when standard output is a pipe, stdio buffers it fully, and the test
// waiting for "forwarded <id>" could stall.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Defaults apply when a deliver command omits a key: POST for method, and 0 for timeout_ms, which
// TimeoutOf turns into 10 seconds.
struct Delivery {
  std::string request_id;
  std::string method = "POST";
  std::string endpoint_url;
  std::string path;
  std::string target;  // the URL the request goes to
  HeaderMap headers;
  std::string body;
  int64_t timeout_ms = 0;
  std::string created_at;
};

// Binds each JSON key to a member of *d, so d must outlive the decode that uses these fields.
json::Fields DeliveryFields(Delivery* d) {
  json::Fields f("delivery");
  f.String("request_id", &d->request_id)
      .String("method", &d->method)
      .String("endpoint_url", &d->endpoint_url)
      .String("path", &d->path)
      .String("target", &d->target)
      .StringMap("headers", &d->headers)
      .String("body", &d->body)
      .Int64("timeout_ms", &d->timeout_ms)
      .String("created_at", &d->created_at);
  return f;
}

// Keeps the event history, the stored deliveries and the finished outcomes that the inspector's
// hooks read. MakeHooks runs before the server is bound. Serve must come next, because it sets
// server_, which Emit needs.
class Harness {
 public:
  // Wraps a duplicate of descriptor 0, so the stream_descriptor can close its own copy without
  // closing standard input.
  explicit Harness(asio::io_context& io) : io_(io), input_(io, ::dup(STDIN_FILENO)) {}

  // Every hook captures this, so the harness must outlive the server. The snapshot lambda returns
  // history_ by value, so each snapshot is a copy.
  inspect::Hooks MakeHooks() {
    inspect::Hooks hooks;
    hooks.snapshot = [this] { return history_; };
    hooks.replay = [this](std::string id, std::function<void(Result<std::string>)> done) {
      Replay(id, std::move(done));
    };
    hooks.edit_replay = [this](inspect::EditRequest edit,
                               std::function<void(int, std::string)> done) {
      EditReplay(std::move(edit), std::move(done));
    };
    hooks.reveal = [this](const std::string& id) { return Reveal(id); };
    hooks.har = [this] { return Har(); };
    return hooks;
  }

  // session.started is emitted before the server starts, so it already heads history_ when the
  // first snapshot is taken. The Inspector line is printed before commands are read, so the test
  // can connect first.
  void Serve(inspect::Server* server) {
    server_ = server;
    std::string started;
    json::ObjectWriter w(started);
    w.String("type", "session.started")
        .String("time", Now())
        .String("session_id", "s_harness")
        .String("debug_url", "http://127.0.0.1:7750/debug/s_harness")
        .String("fallback_target", "http://127.0.0.1:3000")
        .String("expires_at", "2030-01-01T00:00:00Z")
        .String("inspector_url", server->URL());
    w.Close();
    Emit(std::move(started));
    server->Start();
    Say("Inspector: " + server->URL());
    ReadCommand();
  }

 private:
  // Records the event and then publishes it, so the history and the live stream carry the same
  // text.
  void Emit(std::string event) {
    history_.push_back(event);
    server_->Publish(std::move(event));
  }

  // The read can take bytes past the newline into line_. n counts up to and including '\n', so
  // substr(0, n - 1) drops the newline, and erase(0, n) keeps the rest for the next command. Any
  // error, end of input included, stops the server and the io_context, and io.run in main then
  // returns.
  void ReadCommand() {
    asio::async_read_until(input_, asio::dynamic_buffer(line_), '\n',
                           [this](error_code ec, size_t n) {
                             if (ec) {  // the test has finished with us
                               server_->Stop();
                               io_.stop();
                               return;
                             }
                             const std::string command = line_.substr(0, n - 1);
                             line_.erase(0, n);
                             Run(command);
                             ReadCommand();
                           });
  }

  // One schema decodes all three command shapes, and the first filled part decides the action. A
  // deliver without request_id falls through to the later checks. bulk starts at -1 so that a
  // count of 0 still counts as given.
  void Run(const std::string& command) {
    Delivery d;
    std::string event;
    int64_t bulk = -1;
    json::Fields f("command");
    json::Fields bulk_fields("bulk");
    bulk_fields.Int64("count", &bulk);
    f.Object("deliver", DeliveryFields(&d))
        .Raw("event", &event)
        .Object("bulk", std::move(bulk_fields));
    if (!json::DecodeObject(command, f).ok()) {
      Say("error: not a command: " + command);
    } else if (!d.request_id.empty()) {
      Deliver(std::move(d));
    } else if (!event.empty()) {
      std::string type;
      json::Fields t("event");
      t.String("type", &type);
      (void)json::DecodeObject(event, t);
      // The inspector's own notices are never part of a session's history.
      std::string compact = *json::CompactHTMLEscaped(event);
      if (type.starts_with("inspector.")) {
        server_->Publish(std::move(compact));
      } else {
        Emit(std::move(compact));
      }
      Say("published " + type);
    } else if (bulk >= 0) {
      Bulk(static_cast<int>(bulk));
    } else {
      Say("error: unknown command: " + command);
    }
  }

  // A delivery without created_at gets the first 19 characters of Now(), the date and time to the
  // second, plus "Z". Sensitive header values are masked, but the body is sent as is.
  std::string Received(const Delivery& d) const {
    std::string out;
    json::ObjectWriter w(out);
    w.String("type", "delivery.received")
        .String("time", Now())
        .String("request_id", d.request_id)
        .String("method", d.method)
        .String("endpoint_url", d.endpoint_url)
        .String("endpoint_path", d.path)
        .String("target", d.target)
        .Int64("timeout_ms", d.timeout_ms)
        .String("created_at", d.created_at.empty() ? Now().substr(0, 19) + "Z" : d.created_at)
        .StringMap("headers", console::RedactHeaders(d.headers, kSensitive))
        .String("body", d.body);
    w.Close();
    return out;
  }

  // The type joins kind with ".response" or ".error", chosen by whether r.error is empty; a failed
  // replay gives "replay.error". status_text appears only for a non-empty reason, and error
  // outcomes carry no status, headers or body.
  static std::string Outcome(std::string_view kind, const std::string& id, const CallResult& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.String("type", std::string(kind) + (r.error.empty() ? ".response" : ".error"))
        .String("time", Now())
        .String("request_id", id);
    if (r.error.empty()) {
      w.Int64("status", r.status);
      if (!r.reason.empty()) w.String("status_text", r.reason);
      w.Int64("duration_ms", r.duration_ms)
          .StringMap("headers", console::RedactHeaders(r.headers, kSensitive))
          .String("body", r.body)
          .Bool("body_truncated", r.body_truncated);
    } else {
      w.String("error", r.error)
          .String("error_code", r.error_code)
          .Int64("duration_ms", r.duration_ms);
    }
    w.Close();
    return out;
  }

  static std::chrono::milliseconds TimeoutOf(const Delivery& d) {
    // Zero or negative timeouts fall back to 10000 ms.
    return std::chrono::milliseconds(d.timeout_ms > 0 ? d.timeout_ms : 10000);
  }

  // The received event goes out before the call starts. d is moved into deliveries_ only after
  // HttpCall has been given its fields, so the callback captures id by value. The finished_ entry
  // appears only when the outcome arrives, so the HAR lists completed deliveries, while Replay can
  // find the delivery at once.
  void Deliver(Delivery d) {
    Emit(Received(d));
    const std::string id = d.request_id;
    const auto received = std::chrono::system_clock::now();
    HttpCall(io_.get_executor(), d.method, d.target, d.headers, d.body, TimeoutOf(d),
             [this, id, received](CallResult r) {
               Emit(Outcome("delivery", id, r));
               finished_.push_back({id, received, std::move(r)});
               Say("forwarded " + id);
             });
    deliveries_[id] = std::move(d);
  }

  void Replay(const std::string& id, std::function<void(Result<std::string>)> done) {
    const auto it = deliveries_.find(id);
    // An unknown id answers through done at once, so the hook's caller always gets a reply.
    if (it == deliveries_.end()) return done(Error("unknown request id " + id));
    const Delivery& d = it->second;
    // The stored headers go out unmasked, and the outcome goes only to done, never into history_.
    HttpCall(io_.get_executor(), d.method, d.target, d.headers, d.body, TimeoutOf(d),
             [id, done = std::move(done)](CallResult r) {
               done(Outcome("replay", id, r));
               Say("replayed " + id);
             });
  }

  // Rebuilds the stored request and lets EditedDelivery check the edit and restore masked values
  // from the stored headers. A failed check answers 400, an unknown id 404.
  void EditReplay(inspect::EditRequest edit, std::function<void(int, std::string)> done) {
    const auto it = deliveries_.find(edit.request_id);
    if (it == deliveries_.end()) {
      return done(404, inspect::ErrorJson("unknown request id " + edit.request_id));
    }
    const Delivery& d = it->second;
    wire::RelayRequest stored;
    stored.request_id = d.request_id;
    stored.method = d.method;
    stored.path = d.path;
    stored.headers = d.headers;
    stored.body = d.body;
    auto edited = inspect::EditedDelivery(stored, d.headers, edit, kSensitive);
    if (!edited) return done(400, inspect::ErrorJson(edited.error().message()));
    Delivery sent = d;
    sent.method = edited->method;
    sent.headers = edited->headers;
    sent.body = edited->body;
    sent.path = edit.target;
    // The stored target's scheme and authority, the edited path and query.
    const size_t authority = d.target.find("://");
    const size_t path = d.target.find('/', authority == std::string::npos ? 0 : authority + 3);
    sent.target = d.target.substr(0, path) + edit.target;
    HttpCall(io_.get_executor(), sent.method, sent.target, sent.headers, sent.body, TimeoutOf(sent),
             [this, sent, done = std::move(done)](CallResult r) {
               done(200, "{\"request\":" + Received(sent) +
                             ",\"outcome\":" + Outcome("replay", sent.request_id, r) + "}");
               Say("edited " + sent.request_id);
             });
  }

  // Returns only the sensitive headers of the stored delivery, with real values, as
  // {"headers":{...}}.
  Result<std::string> Reveal(const std::string& id) const {
    const auto it = deliveries_.find(id);
    if (it == deliveries_.end()) return Error("unknown request id " + id);
    HeaderMap masked;
    for (const auto& [name, value] : it->second.headers) {
      if (console::IsSensitive(name, kSensitive)) masked[name] = value;
    }
    std::string out;
    json::ObjectWriter w(out);
    w.StringMap("headers", masked);
    w.Close();
    return out;
  }

  // Makes up deliveries without any network call. Method, status and reason follow i % 4, and the
  // duration is i % 50. For example, i = 5 gives POST, 201 Created and 5 ms. Each delivery emits
  // both events and is recorded as finished right away.
  void Bulk(int count) {
    static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    static const int kStatuses[] = {200, 201, 404, 500};
    static const char* kReasons[] = {"OK", "Created", "Not Found", "Internal Server Error"};
    for (int i = 0; i < count; ++i) {
      Delivery d;
      d.request_id = "r_bulk_" + std::to_string(i);
      d.method = kMethods[i % 4];
      d.path = "/bulk/" + std::to_string(i);
      d.target = "http://127.0.0.1:9" + d.path;
      Emit(Received(d));
      CallResult r;
      r.status = kStatuses[i % 4];
      r.reason = kReasons[i % 4];
      r.duration_ms = i % 50;
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = "bulk " + std::to_string(i);
      Emit(Outcome("delivery", d.request_id, r));
      finished_.push_back({d.request_id, std::chrono::system_clock::now(), std::move(r)});
      deliveries_[d.request_id] = std::move(d);
    }
    Say("bulk " + std::to_string(count));
  }

  // Builds one entry per finished delivery in completion order. Entries hold pointers into
  // deliveries_ and finished_, so Encode must run before either changes. at() requires each
  // finished id to be stored, which holds because the HTTP callback always runs after Deliver has
  // returned and Bulk stores its delivery before it returns.
  std::string Har() const {
    static const HeaderMap kNoQuery;
    std::vector<inspect::har::Entry> entries;
    for (const Finished& f : finished_) {
      const Delivery& d = deliveries_.at(f.request_id);
      inspect::har::Entry e;
      e.received = f.received;
      e.duration_ms = f.result.duration_ms;
      e.method = d.method;
      e.url = d.target;
      e.request_headers = &d.headers;
      e.query = &kNoQuery;
      e.request_body = d.body;
      e.error = f.result.error;
      e.status = f.result.status;
      e.response_headers = &f.result.headers;
      e.response_body = f.result.body;
      e.response_truncated = f.result.body_truncated;
      entries.push_back(e);
    }
    return inspect::har::Encode(std::move(entries), "0.0.0", kSensitive);
  }

  // A delivery whose outcome has been published.
  struct Finished {
    std::string request_id;
    // For forwarded deliveries, the time the received event was emitted, not the time the outcome
    // arrived.
    std::chrono::system_clock::time_point received;
    CallResult result;
  };

  asio::io_context& io_;
  asio::posix::stream_descriptor input_;
  std::string line_;
  // Null until Serve runs, and Emit dereferences it.
  inspect::Server* server_ = nullptr;
  // Every emitted event in order. The snapshot hook returns all of it.
  std::vector<std::string> history_;
  // Keyed by request id, so a repeated id replaces the stored delivery while finished_ keeps both
  // outcomes.
  std::map<std::string, Delivery> deliveries_;
  std::vector<Finished> finished_;
};

}  // namespace
}  // namespace fl::test

// --listen takes the following argument, and the last one given wins. A trailing --listen with no
// value is ignored, because the loop stops one short of argc. The harness exists before Bind so
// its hooks can point to it. Serve queues the first read before io.run, which returns once
// standard input closes.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--listen") listen = argv[++i];
  }
  boost::asio::io_context io;
  const auto key = fl::inspect::NewKey();
  if (!key.ok()) {
    std::fprintf(stderr, "inspect_harness: %s\n", key.error().message().c_str());
    return 1;
  }
  fl::test::Harness harness(io);
  auto server = fl::inspect::Server::Bind(io.get_executor(), listen, *key, harness.MakeHooks());
  if (!server.ok()) {
    std::fprintf(stderr, "inspect_harness: %s\n", server.error().message().c_str());
    return 1;
  }
  harness.Serve(server->get());
  io.run();
  return 0;
}
