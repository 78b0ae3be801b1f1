// The gateway API client: JSON calls to the CLI Gateway, each one HTTP
// request whose answer is the gateway's envelope {code, message, request_id,
// data}. The HTTP status plays no part; a non-zero code is an APIError.
// Prints nothing, retries nothing, keeps no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/records.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/headers.h"
#include "base/timings.h"
#include "http/client.h"

namespace fl::api {

// Decodes the "data" of an answer into the caller's record.
using DataDecoder = std::function<Status(std::string_view data)>;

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
  // Both login calls: the same call with another credential.
  Result<LoginResponse> SendLogin(const Context& ctx, const LoginRequest& request) const;
  // The request pipeline of every call. `body` is the marshalled request
  // record (null: no body); `result` describes where `data` goes (null:
  // ignored).
  Status DoJsonRequest(const Context& ctx, std::string_view method, const std::string& path,
                       const Result<std::string>* body, const DataDecoder* result,
                       bool authenticated) const;
  Status DoJson(const Context& ctx, std::string_view method, const std::string& path,
                const Result<std::string>* body, const DataDecoder* result) const;
  Status DoJsonWithoutAuth(const Context& ctx, std::string_view method, const std::string& path,
                           const Result<std::string>* body, const DataDecoder* result) const;
};

// A client with the default limits, as every command builds one.
Client NewClient(std::string base_url, std::string token);

}  // namespace fl::api
