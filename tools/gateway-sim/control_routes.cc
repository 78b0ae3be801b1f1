/*
 * Serves the simulator's /_sim/ control routes, which tests use to read what it recorded and to
 * change how it behaves. Handle parses any POST body once, then dispatches by method and path. The
 * read routes copy records out of State under st_.mu into JSON. /_sim/requests stores details that
 * the API's request lookup returns. Fault edits State fields or acts on connections through hub_,
 * and Deliveries turns JSON into relayed requests on one connection. Times in answers are
 * microseconds since started_.
 */
#include "control_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "delivery_wire.h"
#include "frame_codec.h"
#include "http_target.h"
#include "json_fields.h"

namespace fl::sim {

namespace json = boost::json;
using boost::system::error_code;

namespace {

// These names are the values of a fault's "route" field; ParseRoute inverts this mapping, so the
// two stay in step.
std::string RouteName(Route r) {
  switch (r) {
    case Route::kAll:
      return "all";
    case Route::kLogin:
      return "login";
    case Route::kCreateSession:
      return "sessions";
    case Route::kHeartbeat:
      return "heartbeat";
    case Route::kCloseSession:
      return "close";
    case Route::kGetRequest:
      return "requests";
  }
  // Reached only for a value outside the listed enumerators.
  return "all";
}

std::optional<Route> ParseRoute(std::string_view s) {
  for (Route r : {Route::kAll, Route::kLogin, Route::kCreateSession, Route::kHeartbeat,
                  Route::kCloseSession, Route::kGetRequest}) {
    if (RouteName(r) == s) return r;
  }
  return std::nullopt;
}

int64_t Micros(SimClock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.push_back(json::string(s));
  return a;
}

}  // namespace

HttpResponse ControlRoutes::Handle(const HttpRequest& req) {
  std::string path = PathOf(std::string(req.target()));
  std::string method(req.method_string());
  error_code ec;
  json::value body;
  // An empty or non-POST body stays null, so /_sim/requests and /_sim/fault without a JSON object
  // fall through to the 404 below.
  if (method == "POST" && !req.body().empty()) {
    body = json::parse(req.body(), ec);
    if (ec) return answers_.Fail(req, 400, 4000, "invalid JSON: " + ec.message());
  }
  if (method == "POST" && path == "/_sim/deliveries") return Deliveries(req, body);
  if (method == "GET" && path == "/_sim/replies") {
    // Only the presence of an "all" query parameter matters. /_sim/replies?all lists every frame;
    // otherwise only relay.response and relay.error frames are listed.
    return answers_.Ok(req, Replies(QueryParam(req.target(), "all").has_value()));
  }
  if (method == "GET" && path == "/_sim/timings") return answers_.Ok(req, Timings());
  if (method == "GET" && path == "/_sim/accounting") return answers_.Ok(req, Accounting());
  if (method == "GET" && path == "/_sim/calls") return answers_.Ok(req, Calls());
  if (method == "GET" && path == "/_sim/state") return answers_.Ok(req, StateJson());
  if (method == "POST" && path == "/_sim/reset") {
    st_.ClearRecords();
    return answers_.Ok(req, nullptr);
  }
  if (method == "POST" && path == "/_sim/requests" && body.is_object()) {
    const json::object& o = body.get_object();
    RequestDetail d{Str(o, "request_id"), Str(o, "session_id"),  Str(o, "method"),
                    Str(o, "path"),       StrMap(o, "headers"),  Str(o, "body"),
                    Int(o, "status"),     Int(o, "duration_ms"), Str(o, "error_code"),
                    Str(o, "source"),     Str(o, "created_at")};
    // request_id is the key of st_.stored, so it must be non-empty, and a later post with the same
    // id replaces the earlier detail.
    if (d.request_id.empty()) return answers_.Fail(req, 400, 4000, "request_id is required");
    std::lock_guard lk(st_.mu);
    st_.stored[d.request_id] = std::move(d);
    return answers_.Ok(req, nullptr);
  }
  if (method == "POST" && path == "/_sim/fault" && body.is_object()) {
    Status s = Fault(body.get_object());
    if (!s) return answers_.Fail(req, 400, 4000, s.error().message());
    return answers_.Ok(req, nullptr);
  }
  return answers_.Fail(req, 404, 4040, "route not found");
}

json::value ControlRoutes::FrameJson(const Frame& f) const {
  json::object o;
  o["connection"] = f.connection;
  o["binary"] = f.binary;
  o["type"] = f.type;
  o["request_id"] = f.request_id;
  o["data"] = f.data;
  // The data appears both as text and as Base64, so binary payloads stay readable in JSON.
  o["data_base64"] = Base64Encode(f.data);
  o["received_us"] = Micros(f.received - started_);
  return o;
}

json::value ControlRoutes::Replies(bool all) const {
  json::array a;
  std::lock_guard lk(st_.mu);
  for (const Frame& f : st_.frames) {
    if (all || f.type == "relay.response" || f.type == "relay.error") a.push_back(FrameJson(f));
  }
  return a;
}

json::value ControlRoutes::Timings() const {
  json::array a;
  std::lock_guard lk(st_.mu);
  for (const auto& t : st_.timings) {
    json::object o;
    o["request_id"] = t.request_id;
    o["sent_us"] = Micros(t.sent - started_);
    // latency_us is present only for requests that got a reply.
    if (t.replied) o["latency_us"] = Micros(*t.replied - t.sent);
    a.push_back(std::move(o));
  }
  return a;
}

json::value ControlRoutes::Accounting() const {
  ReplyAccounting r;
  {
    std::lock_guard lk(st_.mu);
    // The summary is copied under the lock and turned into JSON after the lock is released.
    r = st_.ledger.Summary();
  }
  json::object o;
  o["relayed"] = r.relayed;
  o["answered"] = r.answered;
  o["missing"] = r.missing;
  o["duplicated"] = r.duplicated;
  o["duplicate_replies"] = r.duplicate_replies;
  o["not_sent"] = r.not_sent;
  o["pending"] = r.pending;
  o["unexpected_replies"] = r.unexpected_replies;
  o["missing_ids"] = Strings(r.missing_ids);
  o["duplicated_ids"] = Strings(r.duplicated_ids);
  o["not_sent_ids"] = Strings(r.not_sent_ids);
  return o;
}

json::value ControlRoutes::Calls() const {
  json::array a;
  std::lock_guard lk(st_.mu);
  for (const ApiCall& c : st_.calls) {
    json::object o;
    o["method"] = c.method;
    o["target"] = c.target;
    o["headers"] = MapJson(c.headers);
    o["body"] = c.body;
    a.push_back(std::move(o));
  }
  return a;
}

json::value ControlRoutes::StateJson() const {
  json::object o;
  json::array sessions;
  std::lock_guard lk(st_.mu);
  for (const auto& [id, s] : st_.sessions) {
    sessions.push_back(
        json::object{{"session_id", id}, {"heartbeats", s.heartbeats}, {"closed", s.closed}});
  }
  o["sessions"] = std::move(sessions);
  o["relay_connections_accepted"] = st_.accepted;
  o["relay_connections_open"] = st_.open;
  o["pings_received"] = st_.pings.size();
  return o;
}

Status ControlRoutes::Fault(const json::object& o) {
  std::string kind = Str(o, "kind");
  Route route = Route::kAll;
  // An unknown route is rejected before the kind is checked, even for kinds that ignore the route.
  if (o.contains("route")) {
    auto r = ParseRoute(Str(o, "route"));
    if (!r) return Error("unknown route: " + Str(o, "route"));
    route = *r;
  }
  if (kind == "api_code") {
    std::lock_guard lk(st_.mu);
    // Each matching API call spends one use of this fault; with the defaults it answers code 5000
    // once.
    st_.faults.push_back({route, Int(o, "code", 5000), Str(o, "message"), int(Int(o, "count", 1))});
  } else if (kind == "api_stall") {
    std::lock_guard lk(st_.mu);
    // There is one stall per route, so a new api_stall for the same route replaces the old one.
    st_.stalls[route] = std::chrono::milliseconds(Int(o, "ms"));
  } else if (kind == "handshake_stall") {
    std::lock_guard lk(st_.mu);
    st_.handshake_stall = std::chrono::milliseconds(Int(o, "ms"));
  } else if (kind == "expire_tokens") {
    st_.ExpireLoginTokens();
  } else if (kind == "refuse_handshakes") {
    std::lock_guard lk(st_.mu);
    st_.refuse_count = int(Int(o, "count", 1));
    st_.refuse_status = int(Int(o, "status", 503));
  } else if (kind == "pings") {
    std::lock_guard lk(st_.mu);
    st_.answer_pings = True(o, "answer");
  } else if (kind == "drop_pongs") {
    std::lock_guard lk(st_.mu);
    st_.drop_pongs = int(Int(o, "count", 1));
  } else if (kind == "empty_pongs") {
    std::lock_guard lk(st_.mu);
    // A missing "on" turns the option on, while {"kind":"empty_pongs","on":false} turns it off.
    st_.empty_pongs = !o.contains("on") || True(o, "on");
  } else if (kind == "latest_ping_only") {
    std::lock_guard lk(st_.mu);
    st_.latest_ping_only = !o.contains("on") || True(o, "on");
  } else if (kind == "app_ping") {
    // Sends an application-level ping as a text frame on the current connection, and SendOn's
    // status becomes the answer.
    return hub_.SendOn("current", EncodeFrame(kOpText, R"({"type":"ping"})"));
  } else if (kind == "send_raw") {
    // base64 takes precedence over text when both are given.
    std::string data = o.contains("base64") ? Base64Decode(Str(o, "base64")) : Str(o, "text");
    int64_t size = Int(o, "size");  // pad to this many bytes: a huge message
    // Padding only lengthens the data. For example, text "ab" with size 5 becomes "abxxx", while a
    // size at or below the length leaves the data as it is.
    if (size > int64_t(data.size())) data.append(size_t(size) - data.size(), 'x');
    return hub_.SendOn("current", EncodeFrame(True(o, "binary") ? kOpBinary : kOpText, data));
  } else if (kind == "close") {
    // Without a code, the close uses 1000.
    hub_.CloseAll(int(Int(o, "code", 1000)), Str(o, "reason"));
  } else if (kind == "drop") {
    hub_.DropAll(True(o, "reset"));
  } else {
    return Error("unknown fault kind: " + kind);
  }
  return Status::Ok();
}

// Body: a delivery object, an array of them, or {"delivery": {...} |
// "deliveries": [...], "count": N, "concurrency": C, "session": "..."}.
HttpResponse ControlRoutes::Deliveries(const HttpRequest& req, const json::value& body) {
  std::vector<json::object> list;
  // count repeats the whole list, so count 3 over two deliveries gives six, in list order each
  // round. count is clamped to at least 1 and concurrency to at least 0.
  int64_t count = 1, concurrency = 0;
  std::string session = "current";
  auto add = [&](const json::value& v) {
    if (v.is_object()) list.push_back(v.get_object());
  };
  if (body.is_array()) {
    for (const auto& v : body.get_array()) add(v);
  } else if (body.is_object()) {
    const json::object& o = body.get_object();
    if (o.contains("delivery") || o.contains("deliveries")) {
      if (o.contains("delivery")) add(o.at("delivery"));
      if (o.contains("deliveries") && o.at("deliveries").is_array()) {
        for (const auto& v : o.at("deliveries").get_array()) add(v);
      }
      count = std::max<int64_t>(1, Int(o, "count", 1));
      concurrency = std::max<int64_t>(0, Int(o, "concurrency", 0));
      if (o.contains("session")) session = Str(o, "session");
    } else {
      add(body);
    }
  }
  if (list.empty()) return answers_.Fail(req, 400, 4000, "no delivery given");
  // The target connection is looked up once. If there is none, every delivery still gets an id and
  // is recorded as not sent before the 409 answer.
  auto c = hub_.Find(session);
  // Ids are fixed up front so the answer can name them all.
  std::vector<PreparedDelivery> todo;
  json::array ids;
  for (int64_t i = 0; i < count; ++i) {
    for (const auto& o : list) {
      Delivery d = DeliveryFromJson(o);
      // With more than one round, the given request_id is dropped so the copies do not share it,
      // and Register supplies the id used.
      if (count > 1) d.request_id.clear();
      if (!c) {
        std::string rid = d.request_id;
        if (rid.empty()) {
          std::lock_guard lk(st_.mu);
          rid = st_.NewId("r_");
        }
        st_.NotSent(rid);
        continue;
      }
      std::string created;
      std::string rid = st_.Register(d, c->session_id(), &created);
      // Register records the delivery against this connection's session, returns its id and fills
      // in the creation time used in the payload.
      todo.emplace_back(rid, RequestPayload(d, rid, created));
      ids.push_back(json::string(rid));
    }
  }
  if (!c) return answers_.Fail(req, 409, 4009, "no relay connection");
  // Relay sends the prepared list over this connection with the given concurrency.
  hub_.Relay(c, std::move(todo), int(concurrency));
  json::object d;
  d["request_ids"] = std::move(ids);
  return answers_.Ok(req, std::move(d));
}

}  // namespace fl::sim
