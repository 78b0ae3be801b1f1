/*
 * Connects one debug session to its inspector server. Bind makes a key and the server, with hooks
 * that call back into this object. Start attaches the session's forwarder and starts serving, and
 * OnEvent turns each session event into a masked JSON object that is published to open pages.
 * Snapshot rebuilds, for a page that opens later, the remembered started and connection events, a
 * received and finished pair per history record, and a current summary. Replay and EditReplay send
 * a request again through the forwarder on the loop and answer through a callback. Until Start
 * runs, forwarder_ is null and each hook answers empty or with an error.
 */
#include "inspect/session_link.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <variant>

#include "console/redact.h"
#include "forward/forwarded_headers.h"
#include "forward/route.h"
#include "inspect/edited_delivery.h"
#include "inspect/har.h"
#include "inspect/key.h"
#include "inspect/response.h"
#include "json/encode.h"
#include "session/event_json.h"

// Set by the build (see CMakeLists.txt).
#ifndef FL_VERSION
#define FL_VERSION "0.0.0"
#endif

namespace fl::inspect {

namespace asio = boost::asio;

namespace {

// The delivery of a history record as the session showed it.
session::Delivery DeliveryOf(const forward::Options& options,
                             std::shared_ptr<const wire::RelayRequest> request) {
  session::Delivery d;
  d.target = forward::TargetURL(options, *request);
  // routed is true only when some route matches the request path; the target and listed headers
  // are recomputed from the current options.
  d.routed = forward::MatchRoute(options.routes, request->path) != nullptr;
  d.forwarded_headers = forward::ListedHeaders(options, *request);
  d.request = std::move(request);
  return d;
}

// The answer of a record whose forward did not fail.
forward::ForwardResult ResultOf(const history::RequestRecord& r) {
  forward::ForwardResult out;
  out.duration_ms = r.duration_ms;
  out.status = r.status;
  // Headers and body are copied only when the record kept a response; status, duration and the
  // truncation flag are taken either way.
  if (r.response) {
    out.headers = r.response->headers;
    out.body = r.response->body;
  }
  out.body_truncated = r.response_truncated;
  return out;
}

}  // namespace

Result<std::unique_ptr<SessionInspector>> SessionInspector::Bind(boost::asio::io_context& loop,
                                                                 std::string_view addr,
                                                                 session::SensitiveList sensitive,
                                                                 const history::History& history) {
  // The key is made first, so a failure there returns before any server is bound.
  auto key = NewKey();
  if (!key) return Error::Wrap("inspector: ", key.error());
  std::unique_ptr<SessionInspector> inspector(
      new SessionInspector(loop, std::move(sensitive), history));
  // The hooks capture this raw pointer, which stays valid after the unique_ptr is returned because
  // the object itself never moves.
  SessionInspector* self = inspector.get();
  Hooks hooks;
  hooks.snapshot = [self] { return self->Snapshot(); };
  hooks.replay = [self](std::string id, std::function<void(Result<std::string>)> done) {
    self->Replay(std::move(id), std::move(done));
  };
  hooks.edit_replay = [self](EditRequest edit, std::function<void(int, std::string)> done) {
    self->EditReplay(std::move(edit), std::move(done));
  };
  hooks.reveal = [self](const std::string& id) { return self->Reveal(id); };
  hooks.har = [self] { return self->Har(); };
  auto server = Server::Bind(loop.get_executor(), addr, std::move(*key), std::move(hooks));
  if (!server) return Error::Wrap("inspector: ", server.error());
  // server_ is set only after a successful bind, and the constructor is private, so the other
  // methods can dereference it without a check.
  inspector->server_ = std::move(server.value());
  return inspector;
}

SessionInspector::SessionInspector(boost::asio::io_context& loop, session::SensitiveList sensitive,
                                   const history::History& history)
    : loop_(loop), sensitive_(std::move(sensitive)), history_(history) {}

SessionInspector::~SessionInspector() = default;

void SessionInspector::Start(session::Session& session) {
  // Both pointers are set before the server starts, so requests served after Start see them.
  forwarder_ = &session.forwarder();
  session_ = &session;
  if (std::string warning = server_->NetworkWarning(); !warning.empty()) {
    session.Warn(std::move(warning));
  }
  server_->Start();
}

void SessionInspector::OnEvent(const session::Event& e) {
  // EventJson masks sensitive values; an empty result means the event is not published at all.
  std::string line = session::EventJson(e, sensitive_);
  if (line.empty()) return;
  line.pop_back();  // the feed carries objects, not lines
  // A page opened later starts from these: the history holds deliveries only.
  if (std::holds_alternative<session::SessionStarted>(e.body)) {
    // Each copy is overwritten, so a later page gets only the latest started event and the current
    // connection state.
    started_ = line;
  } else if (std::holds_alternative<session::ConnectionLost>(e.body) ||
             std::holds_alternative<session::ConnectionRestored>(e.body)) {
    connection_ = line;
  }
  server_->Publish(std::move(line));
  // The figures come from the session, which has counted this event already.
  if (session_ != nullptr && (std::holds_alternative<session::DeliveryReceived>(e.body) ||
                              std::holds_alternative<session::DeliveryFinished>(e.body))) {
    // The summary follows the event it counts; before Start, session_ is null and no summary goes
    // out.
    server_->Publish(SummaryLine(e.time));
  }
}

std::string SessionInspector::SummaryLine(session::WallTime t) const {
  std::string line = session::SummaryJson(t, session_->summary());
  line.pop_back();
  return line;
}

void SessionInspector::Finish() {
  server_->Stop();
}

std::vector<std::string> SessionInspector::Snapshot() const {
  std::vector<std::string> events;
  if (forwarder_ == nullptr) return events;
  if (!started_.empty()) events.push_back(started_);
  if (!connection_.empty()) events.push_back(connection_);
  // The list is reversed so the rebuilt feed has the order that a page watching live would have
  // seen.
  auto records = history_.List(0);
  std::reverse(records.begin(), records.end());  // oldest first
  for (const history::RequestRecord& r : records) {
    if (!r.request) continue;
    const auto finished = r.created_at;
    // created_at is taken as the finish time. For example, a record stamped at T with duration_ms
    // 250 is shown as received at T minus 250 ms.
    const auto received = finished - std::chrono::milliseconds(r.duration_ms);
    std::string received_line =
        session::ReceivedJson(received, DeliveryOf(forwarder_->options(), r.request), sensitive_);
    // A record with an error text becomes a failure event carrying its error code; any other
    // record becomes a finished event built from ResultOf.
    std::string finished_line =
        r.error.empty()
            ? session::FinishedJson(finished, "delivery", r.request_id, ResultOf(r), sensitive_)
            : session::FailureJson(finished, "delivery", r.request_id, r.error, r.error_code,
                                   r.duration_ms);
    received_line.pop_back();
    finished_line.pop_back();
    events.push_back(std::move(received_line));
    events.push_back(std::move(finished_line));
  }
  // The whole session's figures, deliveries in flight and those the history
  // no longer holds included.
  if (session_ != nullptr) events.push_back(SummaryLine(std::chrono::system_clock::now()));
  return events;
}

std::string SessionInspector::Har() const {
  const auto records = history_.List(0);
  // What the entries point into: the records' own parts, and the target and
  // listed headers of each, made here as the page was shown them.
  std::vector<std::string> targets(records.size());
  // Both vectors are sized before the loop, so the pointers taken into them below survive without
  // reallocation; a skipped record leaves its slot empty.
  std::vector<HeaderMap> listed(records.size());
  std::vector<har::Entry> entries;
  entries.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const history::RequestRecord& r = records[i];
    if (!r.request || forwarder_ == nullptr) continue;
    const wire::RelayRequest& req = *r.request;
    targets[i] = forward::TargetURL(forwarder_->options(), req);
    listed[i] = forward::ListedHeaders(forwarder_->options(), req);
    har::Entry e;
    e.received = r.created_at - std::chrono::milliseconds(r.duration_ms);
    e.duration_ms = r.duration_ms;
    e.method = req.method;
    e.url = targets[i];
    e.request_headers = &listed[i];
    // These pointers go into records, which stays alive until Encode returns in this function.
    e.query = &req.query;
    e.request_body = req.body;
    e.error = r.error;
    e.status = r.status;
    if (r.response) {
      e.response_headers = &r.response->headers;
      e.response_body = r.response->body;
    }
    e.response_truncated = r.response_truncated;
    e.bodies_dropped = r.bodies_dropped;
    entries.push_back(e);
  }
  return har::Encode(std::move(entries), FL_VERSION, sensitive_);
}

void SessionInspector::Replay(std::string request_id,
                              std::function<void(Result<std::string>)> done) {
  std::optional<history::RequestRecord> record = history_.Get(request_id);
  // A missing record, a record without its request, or a call before Start all give the same
  // not-found error.
  if (!record || !record->request || forwarder_ == nullptr) {
    done(Error("no delivery " + request_id + " in this session"));
    return;
  }
  // A plain replay resends the stored request as it is, so it is refused once the bodies are
  // dropped.
  if (record->bodies_dropped) {
    done(Error("the body of delivery " + request_id +
               " is no longer kept; replay it with the replay command"));
    return;
  }
  // The completion captures the shared_ptr, which keeps the request alive for the whole forward.
  auto request = record->request;
  asio::co_spawn(
      loop_, forwarder_->Forward(forward::DeadlineFromNow(*request), *request),
      [this, request, done = std::move(done)](std::exception_ptr e, forward::ForwardResult r) {
        // The exception itself is discarded; the caller gets only a fixed message.
        if (e) {
          done(Error("replay failed"));
          return;
        }
        // The replay's outcome goes only to the caller; it is not published to the feed.
        std::string line = session::FinishedJson(std::chrono::system_clock::now(), "replay",
                                                 request->request_id, r, sensitive_);
        line.pop_back();
        done(std::move(line));
      });
}

void SessionInspector::EditReplay(EditRequest edit, std::function<void(int, std::string)> done) {
  std::optional<history::RequestRecord> record = history_.Get(edit.request_id);
  // A missing delivery answers 404, an edit rejected by EditedDelivery answers 400, a forward that
  // throws answers 500, and success answers 200.
  if (!record || !record->request || forwarder_ == nullptr) {
    done(404, ErrorJson("no delivery " + edit.request_id + " in this session"));
    return;
  }
  // The page sends the whole body, so a record whose body is no longer kept
  // can still be replayed edited; masked values come from its headers.
  const HeaderMap listed = forward::ListedHeaders(forwarder_->options(), *record->request);
  auto edited = EditedDelivery(*record->request, listed, edit, sensitive_);
  if (!edited) {
    done(400, ErrorJson(edited.error().message()));
    return;
  }
  // Nothing else holds the edited request, so it moves into a shared_ptr that the completion
  // captures.
  auto request = std::make_shared<const wire::RelayRequest>(std::move(*edited));
  asio::co_spawn(
      loop_, forwarder_->Forward(forward::DeadlineFromNow(*request), *request),
      [this, request, done = std::move(done)](std::exception_ptr e, forward::ForwardResult r) {
        if (e) {
          done(500, ErrorJson("replay failed"));
          return;
        }
        // The request as it went out (masked as everywhere), and its outcome.
        const auto now = std::chrono::system_clock::now();
        // The sent request goes through DeliveryOf and ReceivedJson like a live delivery, so its
        // target, route flag and masking match the feed.
        std::string sent =
            session::ReceivedJson(now, DeliveryOf(forwarder_->options(), request), sensitive_);
        std::string outcome =
            session::FinishedJson(now, "replay", request->request_id, r, sensitive_);
        sent.pop_back();
        outcome.pop_back();
        // Both objects are spliced in unchanged, giving {"request":{...},"outcome":{...}}.
        done(200, "{\"request\":" + sent + ",\"outcome\":" + outcome + "}");
      });
}

Result<std::string> SessionInspector::Reveal(const std::string& request_id) const {
  std::optional<history::RequestRecord> record = history_.Get(request_id);
  if (!record || !record->request || forwarder_ == nullptr) {
    return Error("no delivery " + request_id + " in this session");
  }
  HeaderMap masked;
  for (auto& [name, value] : forward::ListedHeaders(forwarder_->options(), *record->request)) {
    // Only headers that IsSensitive matches are copied, with their real values; a delivery with
    // none gives an empty headers object.
    if (console::IsSensitive(name, sensitive_)) masked[name] = value;
  }
  std::string out;
  json::ObjectWriter w(out);
  w.StringMap("headers", masked);
  w.Close();
  return out;
}

}  // namespace fl::inspect
