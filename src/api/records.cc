/*
 * Converts between the gateway's JSON and its records. Request records are written by ObjectWriter
 * in a fixed key order. Each decoder builds a json::Fields table that binds JSON keys to members
 * of the output struct and passes it to json::DecodeObject. The tables hold pointers into the
 * struct they were built for, so that struct must stay alive while a table is used.
 */
#include "api/records.h"

#include "json/decode.h"
#include "json/encode.h"

namespace fl::api {
namespace {

json::Fields LoginResponseFields(LoginResponse* r) {
  // The nested user table has an empty name; its fields bind into r->user, and the table is moved
  // into the outer one under the "user" key.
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

// headers decodes as a string map, status and duration_ms as 64-bit integers, and every other
// field as a string.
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

Status DecodeEnvelope(std::string_view text, Envelope* out) {
  json::Fields f("apiResponse");
  f.Int64("code", &out->code)
      .String("message", &out->message)
      .String("request_id", &out->request_id)
      .Raw("data", &out->data);
  return json::DecodeObject(text, f);
}

Status DecodeLoginResponse(std::string_view data, LoginResponse* out) {
  return json::DecodeObject(data, LoginResponseFields(out));
}

Status DecodeCreateSessionResponse(std::string_view data, CreateSessionResponse* out) {
  return json::DecodeObject(data, CreateSessionResponseFields(out));
}

Status DecodeRequestDetail(std::string_view data, RequestDetail* out) {
  return json::DecodeObject(data, RequestDetailFields(out));
}

}  // namespace fl::api
