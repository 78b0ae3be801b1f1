// Gateway API answers: the envelope {code, message, request_id, data} and the
// records read from its data, decoded with the same field tables as the API
// client. Decoding never crashes, accepts only valid JSON and yields valid
// UTF-8 texts; a decoded envelope's data is itself valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/client.h"
#include "fuzz/fuzz_util.h"
#include "json/decode.h"
#include "json/format.h"

namespace {

using fl::fuzz::IsUtf8;
namespace json = fl::json;
namespace api = fl::api;

// The tables below mirror those of src/api/client.cc.
json::Fields LoginResponseFields(api::LoginResponse* r) {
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

json::Fields CreateSessionResponseFields(api::CreateSessionResponse* r) {
  json::Fields f("CreateSessionResponse");
  f.String("session_id", &r->session_id)
      .String("ws_url", &r->ws_url)
      .String("debug_url", &r->debug_url)
      .String("expires_at", &r->expires_at);
  return f;
}

json::Fields RequestDetailFields(api::RequestDetail* r) {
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

void CheckAllUtf8(std::initializer_list<const std::string*> texts) {
  for (const std::string* s : texts) FL_FUZZ_CHECK(IsUtf8(*s), *s);
}

// Decodes `text` as each record the client reads from data.
void DecodeRecords(std::string_view text) {
  const bool valid = json::IsValid(text);
  {
    api::LoginResponse r;
    if (json::DecodeObject(text, LoginResponseFields(&r)).ok()) {
      FL_FUZZ_CHECK(valid, text);
      CheckAllUtf8({&r.token, &r.user.id, &r.user.email, &r.app_id, &r.key_id,
                    &r.default_project_id, &r.debug_token_id, &r.scope_type, &r.scope_value});
    }
  }
  {
    api::CreateSessionResponse r;
    if (json::DecodeObject(text, CreateSessionResponseFields(&r)).ok()) {
      FL_FUZZ_CHECK(valid, text);
      CheckAllUtf8({&r.session_id, &r.ws_url, &r.debug_url, &r.expires_at});
    }
  }
  {
    api::RequestDetail r;
    auto st = json::DecodeObject(text, RequestDetailFields(&r));
    if (st.ok()) {
      FL_FUZZ_CHECK(valid, text);
      CheckAllUtf8({&r.request_id, &r.session_id, &r.method, &r.path, &r.body, &r.error_code,
                    &r.source, &r.created_at});
      for (const auto& [k, v] : r.headers) FL_FUZZ_CHECK(IsUtf8(k) && IsUtf8(v), k, v);
    } else {
      FL_FUZZ_CHECK(!st.error().message().empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fl::fuzz::AsText(data, size);

  int64_t code = 0;
  std::string message, request_id, raw;
  json::Fields ef("apiResponse");
  ef.Int64("code", &code)
      .String("message", &message)
      .String("request_id", &request_id)
      .Raw("data", &raw);
  auto st = json::DecodeObject(in, ef);
  if (st.ok()) {
    FL_FUZZ_CHECK(json::IsValid(in), in);
    CheckAllUtf8({&message, &request_id});
    FL_FUZZ_CHECK(raw.empty() || json::IsValid(raw), raw);
    if (!raw.empty()) DecodeRecords(raw);
  } else {
    FL_FUZZ_CHECK(!st.error().message().empty());
  }
  // The whole input as a data value too, so the record tables see every
  // shape without the envelope around it.
  DecodeRecords(in);
  return 0;
}
