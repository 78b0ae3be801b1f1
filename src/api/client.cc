/*
 * Implements the gateway client. Each public call builds its path and, if it has one, a marshalled
 * request record and a decoder that fills a local result. It then goes through DoJsonRequest,
 * which adds the fixed headers, validates the request, sends it through the shared http::Client,
 * decodes the envelope and passes its data to the decoder. The two login calls send no bearer
 * header; every other call does. Each failing stage wraps its error with a fixed prefix. The
 * exception is a non-zero gateway code, which is returned as an unwrapped APIError.
 */
#include "api/client.h"

#include <utility>

#ifndef FL_API_VERSION
// Fallback used when the build defines no version. It becomes the User-Agent suffix that the tests
// compare against.
#define FL_API_VERSION "0.1.3"
#endif

namespace fl::api {
namespace {

// Shared by both login calls, which differ only in which credential field they set.
constexpr std::string_view kLoginPath = "/api/cli/auth/login";

// Only the transport settings are copied. They are fixed when the Client is constructed, so
// changing a ClientOptions afterwards affects nothing.
http::ClientOptions HttpOptions(const ClientOptions& o) {
  http::ClientOptions h;
  h.timeout = o.timeout;
  h.max_body = o.max_body;
  h.env = o.env;
  return h;
}

}  // namespace

// Built on each call from the fixed prefix and the version macro.
std::string UserAgent() {
  return std::string("FernLoop-CLI/") + FL_API_VERSION;
}

// http_client is a shared_ptr, so copies of a Client, such as the one NewClient returns, all use
// the same http::Client.
Client::Client(std::string base_url_in, std::string token_in, ClientOptions options)
    : base_url(std::move(base_url_in)),
      token(std::move(token_in)),
      http_client(std::make_shared<http::Client>(HttpOptions(options))) {}

// With default options the env lookup is empty, so proxy settings come from the process
// environment.
Client NewClient(std::string base_url, std::string token) {
  return Client(std::move(base_url), std::move(token));
}

Status Client::DoJsonRequest(const Context& ctx, std::string_view method, const std::string& path,
                             const Result<std::string>* body, const DataDecoder* result,
                             bool authenticated) const {
  // 1. The body record, already encoded by the caller.
  if (body != nullptr && !body->ok()) return Error::Wrap("marshal request: ", body->error());

  // 2-5. The request with its three fixed headers.
  http::Request req;
  req.method = std::string(method);
  req.url = base_url + path;
  // value() is reached only after step 1 has confirmed the body is ok. A null body leaves req.body
  // empty.
  if (body != nullptr) req.body = body->value();
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Content-Type", "application/json");
  // Added even for an empty token, which gives the header value "Bearer " with a trailing space.
  if (authenticated) req.headers.emplace_back("Authorization", "Bearer " + token);
  // Checked before sending. A token or session id containing a line break fails here, so no
  // request reaches the server.
  if (Status st = http::Client::Validate(req); !st)
    return Error::Wrap("create request: ", st.error());

  // 6. Send; no response at all is a request failure.
  Result<http::Response> resp = http_client->Do(ctx, req);
  // Covers refused connections and also timeouts, whether from the options timeout or from the
  // context deadline.
  if (!resp.ok()) return Error::Wrap("request failed: ", resp.error());

  // 7-8. The body, bounded by the client's cap; beyond it is ignored.
  if (resp->read_error) return Error::Wrap("read response: ", *resp->read_error);

  // 9. The envelope.
  Envelope env;
  // The HTTP status is never looked at. A 502 HTML page fails here as "parse response: ", while a
  // 500 carrying a valid envelope with code 0 succeeds.
  if (Status st = DecodeEnvelope(resp->body, &env); !st) {
    return Error::Wrap("parse response: ", st.error());
  }

  // 10. A gateway failure, returned as is so callers can read its code.
  if (env.code != 0) return APIError(env.code, env.message);

  // 11. The result record; absent or null data leaves it empty.
  if (result != nullptr && !env.data.empty()) {
    // A decoder failure, for example "status" sent as a string, is prefixed "parse response data:
    // ".
    if (Status st = (*result)(env.data); !st) {
      return Error::Wrap("parse response data: ", st.error());
    }
  }
  return Status::Ok();
}

Status Client::DoJson(const Context& ctx, std::string_view method, const std::string& path,
                      const Result<std::string>* body, const DataDecoder* result) const {
  return DoJsonRequest(ctx, method, path, body, result, true);
}

Status Client::DoJsonWithoutAuth(const Context& ctx, std::string_view method,
                                 const std::string& path, const Result<std::string>* body,
                                 const DataDecoder* result) const {
  return DoJsonRequest(ctx, method, path, body, result, false);
}

Result<LoginResponse> Client::Login(const Context& ctx, const std::string& api_key) const {
  LoginRequest req;
  req.api_key = api_key;
  return SendLogin(ctx, req);
}

Result<LoginResponse> Client::LoginWithToken(const Context& ctx,
                                             const std::string& debug_token) const {
  LoginRequest req;
  req.token = debug_token;
  return SendLogin(ctx, req);
}

Result<LoginResponse> Client::SendLogin(const Context& ctx, const LoginRequest& request) const {
  // A marshal failure is not checked here. DoJsonRequest reports it as "marshal request: " before
  // building anything.
  Result<std::string> body = Marshal(request);
  LoginResponse out;
  // Captures out by reference. This works because DoJsonRequest calls the decoder synchronously,
  // before out is returned.
  const DataDecoder f = [&out](std::string_view d) { return DecodeLoginResponse(d, &out); };
  if (Status st = DoJsonWithoutAuth(ctx, "POST", std::string(kLoginPath), &body, &f); !st) {
    // Returned without a prefix, so an API error keeps its kind and code for callers.
    return st.error();
  }
  return out;
}

Result<CreateSessionResponse> Client::CreateSession(const Context& ctx,
                                                    const CreateSessionRequest& request) const {
  Result<std::string> body = Marshal(request);
  CreateSessionResponse out;
  const DataDecoder f = [&out](std::string_view d) { return DecodeCreateSessionResponse(d, &out); };
  if (Status st = DoJson(ctx, "POST", "/api/cli/sessions", &body, &f); !st) return st.error();
  return out;
}

Status Client::CloseSession(const Context& ctx, const std::string& session_id) const {
  // session_id is inserted raw into the path; Validate rejects it if it contains a line break.
  return DoJson(ctx, "POST", "/api/cli/sessions/" + session_id + "/close", nullptr, nullptr);
}

Status Client::Heartbeat(const Context& ctx, const std::string& session_id) const {
  return DoJson(ctx, "POST", "/api/cli/sessions/" + session_id + "/heartbeat", nullptr, nullptr);
}

Result<RequestDetail> Client::GetRequest(const Context& ctx, const std::string& request_id) const {
  RequestDetail out;
  const DataDecoder f = [&out](std::string_view d) { return DecodeRequestDetail(d, &out); };
  // GET with a null body, so the request carries no Content-Length.
  if (Status st = DoJson(ctx, "GET", "/api/cli/requests/" + request_id, nullptr, &f); !st) {
    return st.error();
  }
  return out;
}

}  // namespace fl::api
