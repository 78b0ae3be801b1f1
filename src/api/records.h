// The gateway API's records and their JSON form: the request bodies the
// client writes, the envelope every answer comes in, and the records in its
// "data". The client and the fuzz targets share these decoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"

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

// The envelope of every answer; `data` is raw JSON, empty when absent.
struct Envelope {
  int64_t code = 0;
  std::string message;
  std::string request_id;
  std::string data;
};

// Decoders with the wire rules (case-insensitive keys, later duplicates win).
Status DecodeEnvelope(std::string_view text, Envelope* out);
Status DecodeLoginResponse(std::string_view data, LoginResponse* out);
Status DecodeCreateSessionResponse(std::string_view data, CreateSessionResponse* out);
Status DecodeRequestDetail(std::string_view data, RequestDetail* out);

}  // namespace fl::api
