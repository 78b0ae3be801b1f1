/*
 * Serves the gateway's CLI API from the shared State. Each request is first recorded in st_.calls,
 * then matched to a Route, held for any stall and answered by any pending fault. Only after that
 * does it go to login or, behind a valid bearer login token, to the session and stored-request
 * handlers. State is read and changed under st_.mu in short blocks, and the lock is released
 * before logging or building answers.
 */
#include "api_routes.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <optional>
#include <vector>

#include "base/time_text.h"
#include "http_target.h"
#include "json_fields.h"

namespace fl::sim {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// The API route of a request, by method and path.
std::optional<Route> MatchRoute(const std::string& method, const std::string& path) {
  std::vector<std::string> seg = Split(path);
  // Session operations have exactly five segments, as in /api/cli/sessions/<sid>/heartbeat, with
  // the session id at index 3.
  bool session_op = seg.size() == 5 && seg[0] == "api" && seg[1] == "cli" && seg[2] == "sessions";
  if (method == "POST" && path == "/api/cli/auth/login") return Route::kLogin;
  if (method == "POST" && path == "/api/cli/sessions") return Route::kCreateSession;
  if (method == "POST" && session_op && seg[4] == "heartbeat") return Route::kHeartbeat;
  if (method == "POST" && session_op && seg[4] == "close") return Route::kCloseSession;
  if (method == "GET" && seg.size() == 4 && seg[0] == "api" && seg[1] == "cli" &&
      seg[2] == "requests")
    return Route::kGetRequest;
  return std::nullopt;
}

}  // namespace

asio::awaitable<HttpResponse> ApiRoutes::Handle(const HttpRequest& req) {
  std::string target(req.target());
  std::string path = PathOf(target);
  std::string method(req.method_string());
  {
    ApiCall call{method, target, {}, req.body(), SimClock::now()};
    // Every call is recorded before routing, so unknown routes and /ping also appear in st_.calls.
    // All header fields are copied by name.
    for (const auto& f : req) call.headers.emplace(std::string(f.name_string()), f.value());
    std::lock_guard lk(st_.mu);
    st_.calls.push_back(std::move(call));
  }
  st_.cv.notify_all();

  std::optional<Route> route = MatchRoute(method, path);
  // /ping has no Route, so it must be answered before the 404 check below.
  if (method == "GET" && path == "/ping") co_return answers_.Ok(req, "pong");
  if (!route) co_return answers_.Fail(req, 404, 4040, "route not found");

  std::chrono::milliseconds stall{0};
  std::optional<Fault> fault;
  {
    std::lock_guard lk(st_.mu);
    // A stall for kAll and a stall for this route can both exist; the longer of the two wins.
    for (Route r : {Route::kAll, *route}) {
      auto it = st_.stalls.find(r);
      if (it != st_.stalls.end()) stall = std::max(stall, it->second);
    }
    // Only the first fault in list order that still has uses left and matches the route fires, and
    // it spends one use. A copy is kept so the answer can be built outside the lock.
    for (auto& f : st_.faults) {
      if (f.remaining > 0 && (f.route == Route::kAll || f.route == *route)) {
        f.remaining--;
        fault = f;
        break;
      }
    }
  }
  if (stall > 0ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, stall);
    error_code ec;
    // The wait's error is captured and ignored, so a cancelled timer just ends the stall early.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Injected faults answer HTTP 200: the program must go by the envelope.
  if (fault) co_return answers_.Fail(req, 200, fault->code, fault->message);

  // Login is the only route that needs no bearer token, yet it still goes through any stall and
  // fault above.
  if (*route == Route::kLogin) co_return Login(req);

  std::string token;
  if (!BearerValid(req, &token)) {
    log_("api " + method + " " + path + " refused: login token invalid or expired");
    co_return answers_.Fail(req, 401, 4002, "login token invalid or expired");
  }
  std::vector<std::string> seg = Split(path);
  switch (*route) {
    case Route::kCreateSession:
      co_return CreateSession(req, token);
    case Route::kHeartbeat:
    case Route::kCloseSession:
      co_return SessionCall(req, *route, seg[3]);
    default:
      // Only kGetRequest reaches default, since kLogin returned above and MatchRoute yields no
      // other route.
      co_return GetRequest(req, seg[3]);
  }
}

bool ApiRoutes::BearerValid(const HttpRequest& req, std::string* token) {
  std::string auth(req[boost::beast::http::field::authorization]);
  // The prefix match is case-sensitive, and a missing header reads as empty, so both fail here.
  // *token is set only once this check passes.
  if (auth.rfind("Bearer ", 0) != 0) return false;
  *token = auth.substr(7);
  std::lock_guard lk(st_.mu);
  return st_.TokenValid(*token);
}

json::object ApiRoutes::SessionAnswer(const std::string& sid) {
  json::object d;
  std::string host = "127.0.0.1:" + std::to_string(port_);
  d["session_id"] = sid;
  std::lock_guard lk(st_.mu);
  d["ws_url"] = "ws://" + (st_.relay_host.empty() ? "127.0.0.1" : st_.relay_host) + ":" +
                std::to_string(port_) + "/relay/" + sid;
  d["debug_url"] =
      st_.debug_url_override ? *st_.debug_url_override : "http://" + host + "/debug/" + sid;
  d["expires_at"] = st_.expires_at_override.empty()
                        ? FormatUtcSeconds(std::chrono::system_clock::now() + 24h)
                        : st_.expires_at_override;
  return d;
}

HttpResponse ApiRoutes::CreateSession(const HttpRequest& req, const std::string& token) {
  error_code ec;
  json::value body = json::parse(req.body(), ec);
  // The body must be a JSON object, but the session stores it as raw text.
  if (ec || !body.is_object()) return answers_.Fail(req, 400, 4000, "invalid request body");
  std::string sid;
  {
    std::lock_guard lk(st_.mu);
    sid = st_.NewId("s_");
    st_.sessions[sid] = SessionInfo{sid, token, req.body(), 0, false};
  }
  log_("session " + sid + " created");
  return answers_.Ok(req, SessionAnswer(sid));
}

HttpResponse ApiRoutes::SessionCall(const HttpRequest& req, Route route, const std::string& sid) {
  bool known = false;
  {
    std::lock_guard lk(st_.mu);
    auto it = st_.sessions.find(sid);
    if (it != st_.sessions.end()) {
      known = true;
      if (route == Route::kHeartbeat)
        it->second.heartbeats++;
      else
        it->second.closed = true;
    }
  }
  if (!known) return answers_.Fail(req, 404, 4003, "session not found");
  log_(route == Route::kHeartbeat ? "heartbeat for session " + sid : "session " + sid + " closed");
  json::object d;
  d["session_id"] = sid;
  d["status"] = route == Route::kHeartbeat ? "active" : "closed";
  return answers_.Ok(req, std::move(d));
}

HttpResponse ApiRoutes::GetRequest(const HttpRequest& req, const std::string& id) {
  std::optional<RequestDetail> det;
  {
    std::lock_guard lk(st_.mu);
    auto it = st_.stored.find(id);
    // The detail is copied out so the JSON is built without holding the lock.
    if (it != st_.stored.end()) det = it->second;
  }
  if (!det) return answers_.Fail(req, 404, 4004, "request not found");
  json::object d;
  d["request_id"] = det->request_id;
  d["session_id"] = det->session_id;
  d["method"] = det->method;
  d["path"] = det->path;
  d["headers"] = MapJson(det->headers);
  d["body"] = det->body;
  d["status"] = det->status;
  d["duration_ms"] = det->duration_ms;
  d["error_code"] = det->error_code;
  d["source"] = det->source;
  d["created_at"] = det->created_at;
  log_("request " + det->request_id + " fetched");
  return answers_.Ok(req, std::move(d));
}

HttpResponse ApiRoutes::Login(const HttpRequest& req) {
  error_code ec;
  json::value body = json::parse(req.body(), ec);
  if (ec || !body.is_object()) return answers_.Fail(req, 400, 4000, "invalid request body");
  std::string token = Str(body.get_object(), "token");
  std::string key = Str(body.get_object(), "api_key");
  if (token.empty() && key.empty()) {
    return answers_.Fail(req, 400, 4000, "token or api_key is required");
  }
  // A debug token wins over an api_key when both are given. For example,
  // {"token":"a","api_key":"b"} is looked up in st_.debug_tokens only.
  bool by_token = !token.empty();
  const std::string& secret = by_token ? token : key;
  std::string what = by_token ? "debug token " : "api key ";
  std::optional<Credential> cred;
  std::string login;
  {
    std::lock_guard lk(st_.mu);
    auto& table = by_token ? st_.debug_tokens : st_.api_keys;
    auto it = table.find(secret);
    if (it != table.end()) {
      cred = it->second;
      // Only a known secret mints a login token, built from two NewId values and entered in
      // st_.login_tokens.
      login = st_.NewId("flt_") + st_.NewId("");
      st_.login_tokens[login] = true;
    }
  }
  if (!cred) {
    log_("login refused for " + what + MaskSecret(secret));
    return answers_.Fail(req, 401, 4001, by_token ? "invalid debug token" : "invalid api key");
  }
  log_("login ok for " + what + MaskSecret(secret));
  json::object d;
  d["token"] = login;
  d["user"] = json::object{{"id", "u_demo"}, {"email", "dev@example.com"}};
  d["app_id"] = cred->app_id;
  d["key_id"] = cred->key_id;
  d["default_project_id"] = cred->default_project_id;
  // debug_token_id is filled only for token logins, and scope_value repeats the credential's
  // default project.
  d["debug_token_id"] = by_token ? "dt_demo" : "";
  d["scope_type"] = cred->scope_type;
  d["scope_value"] = cred->default_project_id;
  return answers_.Ok(req, std::move(d));
}

}  // namespace fl::sim
