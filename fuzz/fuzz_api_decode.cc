// Gateway API answers: the envelope {code, message, request_id, data} and the
// records read from its data, decoded with the same field tables as the API
// client. Decoding never crashes, accepts only valid JSON and yields valid
// UTF-8 texts; a decoded envelope's data is itself valid JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/records.h"
#include "fuzz/fuzz_util.h"
#include "json/decode.h"
#include "json/format.h"

namespace {

using fl::fuzz::IsUtf8;
namespace json = fl::json;
namespace api = fl::api;

void CheckAllUtf8(std::initializer_list<const std::string*> texts) {
  for (const std::string* s : texts) FL_FUZZ_CHECK(IsUtf8(*s), *s);
}

// Decodes `text` as each record the client reads from data.
void DecodeRecords(std::string_view text) {
  const bool valid = json::IsValid(text);
  {
    api::LoginResponse r;
    if (api::DecodeLoginResponse(text, &r).ok()) {
      FL_FUZZ_CHECK(valid, text);
      CheckAllUtf8({&r.token, &r.user.id, &r.user.email, &r.app_id, &r.key_id,
                    &r.default_project_id, &r.debug_token_id, &r.scope_type, &r.scope_value});
    }
  }
  {
    api::CreateSessionResponse r;
    if (api::DecodeCreateSessionResponse(text, &r).ok()) {
      FL_FUZZ_CHECK(valid, text);
      CheckAllUtf8({&r.session_id, &r.ws_url, &r.debug_url, &r.expires_at});
    }
  }
  {
    api::RequestDetail r;
    auto st = api::DecodeRequestDetail(text, &r);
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

  api::Envelope env;
  auto st = api::DecodeEnvelope(in, &env);
  if (st.ok()) {
    FL_FUZZ_CHECK(json::IsValid(in), in);
    CheckAllUtf8({&env.message, &env.request_id});
    FL_FUZZ_CHECK(env.data.empty() || json::IsValid(env.data), env.data);
    if (!env.data.empty()) DecodeRecords(env.data);
  } else {
    FL_FUZZ_CHECK(!st.error().message().empty());
  }
  // The whole input as a data value too, so the record tables see every
  // shape without the envelope around it.
  DecodeRecords(in);
  return 0;
}
