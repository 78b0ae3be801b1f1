#include "api/client.h"

#include <utility>

#include "json/decode.h"
#include "json/encode.h"

#ifndef FL_API_VERSION
#define FL_API_VERSION "0.1.3"
#endif

namespace fl::api {
namespace {

constexpr std::string_view kLoginPath = "/api/cli/auth/login";

json::Fields LoginResponseFields(LoginResponse* r) {
  json::Fields user("");
  user.String("id", &r->user.id).String("email", &r->user.email);
  json::Fields f("LoginResponse");
  f.String("token", &r->token)
      .Object("user", std::move(user))
      .String("app_id", &r->app_id)
      .String("key_id", &r->key_id)
      .String("default_project_id", &r->default_project_id)
      .String("debug_token_id", &r->debug_token_id)
      .String("scope_type", &r->scope_type)
      .String("scope_value", &r->scope_value);
  return f;
}

json::Fields CreateSessionResponseFields(CreateSessionResponse* r) {
  json::Fields f("CreateSessionResponse");
  f.String("session_id", &r->session_id)
      .String("ws_url", &r->ws_url)
      .String("debug_url", &r->debug_url)
      .String("expires_at", &r->expires_at);
  return f;
}

json::Fields RequestDetailFields(RequestDetail* r) {
  json::Fields f("RequestDetail");
  f.String("request_id", &r->request_id)
      .String("session_id", &r->session_id)
      .String("method", &r->method)
      .String("path", &r->path)
      .StringMap("headers", &r->headers)
      .String("body", &r->body)
      .Int64("status", &r->status)
      .Int64("duration_ms", &r->duration_ms)
      .String("error_code", &r->error_code)
      .String("source", &r->source)
      .String("created_at", &r->created_at);
  return f;
}

struct Envelope {
  int64_t code = 0;
  std::string message;
  std::string request_id;
  std::string data;  // raw JSON; empty when absent
};

http::ClientOptions HttpOptions(const ClientOptions& o) {
  http::ClientOptions h;
  h.timeout = o.timeout;
  h.max_body = o.max_body;
  h.env = o.env;
  return h;
}

}  // namespace

Result<std::string> Marshal(const LoginRequest& r) {
  std::string out;
  json::ObjectWriter w(out);
  w.StringOmitEmpty("api_key", r.api_key).StringOmitEmpty("token", r.token);
  w.Close();
  return out;
}

Result<std::string> Marshal(const CreateSessionRequest& r) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("project_id", r.project_id)
      .String("name", r.name)
      .String("local_host", r.local_host)
      .Int64("local_port", r.local_port);
  w.Close();
  return out;
}

std::string UserAgent() {
  return std::string("FernLoop-CLI/") + FL_API_VERSION;
}

Client::Client(std::string base_url_in, std::string token_in, ClientOptions options)
    : base_url(std::move(base_url_in)),
      token(std::move(token_in)),
      http_client(std::make_shared<http::Client>(HttpOptions(options))) {}

Client NewClient(std::string base_url, std::string token) {
  return Client(std::move(base_url), std::move(token));
}

Status Client::doJSONInternal(const Context& ctx, std::string_view method, const std::string& path,
                              const Result<std::string>* body, const json::Fields* result,
                              bool authenticated) const {
  // 1. The body record, already encoded by the caller.
  if (body != nullptr && !body->ok()) return Error::Wrap("marshal request: ", body->error());

  // 2-5. The request with its three fixed headers.
  http::Request req;
  req.method = std::string(method);
  req.url = base_url + path;
  if (body != nullptr) req.body = body->value();
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Content-Type", "application/json");
  if (authenticated) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (Status st = http::Client::Validate(req); !st)
    return Error::Wrap("create request: ", st.error());

  // 6. Send; no response at all is a request failure.
  Result<http::Response> resp = http_client->Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("request failed: ", resp.error());

  // 7-8. The body, bounded by the client's cap; beyond it is ignored.
  if (resp->read_error) return Error::Wrap("read response: ", *resp->read_error);

  // 9. The envelope.
  Envelope env;
  json::Fields ef("apiResponse");
  ef.Int64("code", &env.code)
      .String("message", &env.message)
      .String("request_id", &env.request_id)
      .Raw("data", &env.data);
  if (Status st = json::DecodeObject(resp->body, ef); !st) {
    return Error::Wrap("parse response: ", st.error());
  }

  // 10. A gateway failure, returned as is so callers can read its code.
  if (env.code != 0) return APIError(env.code, env.message);

  // 11. The result record; absent or null data leaves it empty.
  if (result != nullptr && !env.data.empty()) {
    if (Status st = json::DecodeObject(env.data, *result); !st) {
      return Error::Wrap("parse response data: ", st.error());
    }
  }
  return Status::Ok();
}

Status Client::doJSON(const Context& ctx, std::string_view method, const std::string& path,
                      const Result<std::string>* body, const json::Fields* result) const {
  return doJSONInternal(ctx, method, path, body, result, true);
}

Status Client::doJSONWithoutAuth(const Context& ctx, std::string_view method,
                                 const std::string& path, const Result<std::string>* body,
                                 const json::Fields* result) const {
  return doJSONInternal(ctx, method, path, body, result, false);
}

Result<LoginResponse> Client::Login(const Context& ctx, const std::string& api_key) const {
  LoginRequest req;
  req.api_key = api_key;
  Result<std::string> body = Marshal(req);
  LoginResponse out;
  json::Fields f = LoginResponseFields(&out);
  if (Status st = doJSONWithoutAuth(ctx, "POST", std::string(kLoginPath), &body, &f); !st) {
    return st.error();
  }
  return out;
}

Result<LoginResponse> Client::LoginWithToken(const Context& ctx,
                                             const std::string& debug_token) const {
  LoginRequest req;
  req.token = debug_token;
  Result<std::string> body = Marshal(req);
  LoginResponse out;
  json::Fields f = LoginResponseFields(&out);
  if (Status st = doJSONWithoutAuth(ctx, "POST", std::string(kLoginPath), &body, &f); !st) {
    return st.error();
  }
  return out;
}

Result<CreateSessionResponse> Client::CreateSession(const Context& ctx,
                                                    const CreateSessionRequest& request) const {
  Result<std::string> body = Marshal(request);
  CreateSessionResponse out;
  json::Fields f = CreateSessionResponseFields(&out);
  if (Status st = doJSON(ctx, "POST", "/api/cli/sessions", &body, &f); !st) return st.error();
  return out;
}

Status Client::CloseSession(const Context& ctx, const std::string& session_id) const {
  return doJSON(ctx, "POST", "/api/cli/sessions/" + session_id + "/close", nullptr, nullptr);
}

Status Client::Heartbeat(const Context& ctx, const std::string& session_id) const {
  return doJSON(ctx, "POST", "/api/cli/sessions/" + session_id + "/heartbeat", nullptr, nullptr);
}

Result<RequestDetail> Client::GetRequest(const Context& ctx, const std::string& request_id) const {
  RequestDetail out;
  json::Fields f = RequestDetailFields(&out);
  if (Status st = doJSON(ctx, "GET", "/api/cli/requests/" + request_id, nullptr, &f); !st) {
    return st.error();
  }
  return out;
}

}  // namespace fl::api
