// The gateway API client: JSON calls to the CLI Gateway, each one HTTP
// request whose answer is the gateway's envelope {code, message, request_id,
// data}. The HTTP status plays no part; a non-zero code is an APIError.
// Prints nothing, retries nothing, keeps no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timings.h"
#include "http/client.h"

namespace fl::json {
class Fields;
}

namespace fl::api {

// Body of both login calls; empty fields are left out of the JSON.
struct LoginRequest {
  std::string api_key;
  std::string token;  // the CLI debug token
};

struct LoginUser {
  std::string id;
  std::string email;
};

struct LoginResponse {
  std::string token;  // the gateway login token for bearer use
  LoginUser user;
  std::string app_id;
  std::string key_id;
  std::string default_project_id;
  std::string debug_token_id;
  std::string scope_type;
  std::string scope_value;
};

// Body of CreateSession; all four keys are always written.
struct CreateSessionRequest {
  std::string project_id;
  std::string name;
  std::string local_host;
  int64_t local_port = 0;
};

struct CreateSessionResponse {
  std::string session_id;
  std::string ws_url;
  std::string debug_url;
  std::string expires_at;  // shown as received
};

// A stored request of an earlier session.
struct RequestDetail {
  std::string request_id;
  std::string session_id;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::string body;
  int64_t status = 0;
  int64_t duration_ms = 0;
  std::string error_code;
  std::string source;
  std::string created_at;
};

// Compact JSON of the request records, keys in declaration order.
Result<std::string> Marshal(const LoginRequest& r);
Result<std::string> Marshal(const CreateSessionRequest& r);

// "FernLoop-CLI/" and the build version.
std::string UserAgent();

struct ClientOptions {
  // Overall limit of every request (connect, redirects, body).
  std::chrono::milliseconds timeout = Timings{}.api_overall;
  // Response bodies are read up to this many bytes; the rest is ignored.
  size_t max_body = 2097152;
  EnvLookup env;  // for proxy settings; empty: the process environment
};

class Client {
 public:
  // `base_url` is used as is: each request URL is base_url + path.
  Client(std::string base_url, std::string token, ClientOptions options = {});

  const std::string base_url;
  const std::string token;  // bearer token of the authenticated calls
  const std::shared_ptr<http::Client> http_client;

  // POST /api/cli/auth/login with an API key.
  Result<LoginResponse> Login(const Context& ctx, const std::string& api_key) const;
  // POST /api/cli/auth/login with a CLI debug token.
  Result<LoginResponse> LoginWithToken(const Context& ctx, const std::string& token) const;
  // POST /api/cli/sessions (bearer).
  Result<CreateSessionResponse> CreateSession(const Context& ctx,
                                              const CreateSessionRequest& request) const;
  // POST /api/cli/sessions/<id>/close (bearer, no body).
  Status CloseSession(const Context& ctx, const std::string& session_id) const;
  // POST /api/cli/sessions/<id>/heartbeat (bearer, no body).
  Status Heartbeat(const Context& ctx, const std::string& session_id) const;
  // GET /api/cli/requests/<id> (bearer).
  Result<RequestDetail> GetRequest(const Context& ctx, const std::string& request_id) const;

 private:
  // The request pipeline of every call. `body` is the marshalled request
  // record (null: no body); `result` describes where `data` goes (null:
  // ignored).
  Status doJSONInternal(const Context& ctx, std::string_view method, const std::string& path,
                        const Result<std::string>* body, const json::Fields* result,
                        bool authenticated) const;
  Status doJSON(const Context& ctx, std::string_view method, const std::string& path,
                const Result<std::string>* body, const json::Fields* result) const;
  Status doJSONWithoutAuth(const Context& ctx, std::string_view method, const std::string& path,
                           const Result<std::string>* body, const json::Fields* result) const;
};

// A client with the default limits, as every command builds one.
Client NewClient(std::string base_url, std::string token);

}  // namespace fl::api
