// Relay envelopes and "relay.request" payloads as the gateway could send
// them: decoding never crashes, accepts only valid JSON, yields valid UTF-8
// texts, and what decodes re-encodes and decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/format.h"
#include "wire/message.h"

namespace {

using fl::fuzz::IsUtf8;

void CheckRelayRequest(std::string_view text) {
  auto r = fl::wire::DecodeRelayRequest(text);
  if (!r.ok()) {
    FL_FUZZ_CHECK(!r.error().message().empty());
    return;
  }
  FL_FUZZ_CHECK(fl::json::IsValid(text), text);
  for (const std::string* s :
       {&r->request_id, &r->endpoint_url, &r->method, &r->path, &r->body, &r->created_at}) {
    FL_FUZZ_CHECK(IsUtf8(*s), *s);
  }
  for (const auto* m : {&r->query, &r->headers}) {
    for (const auto& [k, v] : *m) FL_FUZZ_CHECK(IsUtf8(k) && IsUtf8(v), k, v);
  }

  // What the program sends back carries these texts: it must be valid JSON
  // that reads back to the same values.
  fl::wire::RelayResponse resp;
  resp.request_id = r->request_id;
  resp.session_id = r->created_at;
  resp.headers = r->headers;
  resp.body = r->body;
  resp.status = r->timeout_ms;
  std::string encoded = fl::wire::EncodeRelayResponse(resp);
  FL_FUZZ_CHECK(fl::json::IsValid(encoded), encoded);
  fl::wire::RelayResponse back;
  fl::json::Fields f("RelayResponse");
  f.String("type", &back.type)
      .String("request_id", &back.request_id)
      .String("session_id", &back.session_id)
      .Int64("status", &back.status)
      .StringMap("headers", &back.headers)
      .String("body", &back.body);
  FL_FUZZ_CHECK(fl::json::DecodeObject(encoded, f).ok(), encoded);
  FL_FUZZ_CHECK(back.request_id == resp.request_id && back.session_id == resp.session_id &&
                    back.headers == resp.headers && back.body == resp.body &&
                    back.status == resp.status,
                encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fl::fuzz::AsText(data, size);
  const bool valid = fl::json::IsValid(in);

  auto m = fl::wire::DecodeMessage(in);
  if (m.ok()) {
    FL_FUZZ_CHECK(valid, in);
    FL_FUZZ_CHECK(IsUtf8(m->type) && IsUtf8(m->request_id) && IsUtf8(m->session_id));
    FL_FUZZ_CHECK(m->payload.empty() || fl::json::IsValid(m->payload), m->payload);

    auto encoded = fl::wire::EncodeMessage(*m);
    FL_FUZZ_CHECK(encoded.ok(), m->payload);
    FL_FUZZ_CHECK(fl::json::IsValid(*encoded), *encoded);
    auto again = fl::wire::DecodeMessage(*encoded);
    FL_FUZZ_CHECK(again.ok(), *encoded);
    FL_FUZZ_CHECK(again->type == m->type && again->request_id == m->request_id &&
                      again->session_id == m->session_id,
                  *encoded);
    if (!m->payload.empty()) {
      auto compact = fl::json::CompactHTMLEscaped(m->payload);
      FL_FUZZ_CHECK(compact.ok(), m->payload);
      FL_FUZZ_CHECK(again->payload == *compact, again->payload, *compact);
      CheckRelayRequest(m->payload);
      // The message form skips the second check of the payload: it must
      // decode exactly as the text does.
      auto checked = fl::wire::DecodeRelayRequest(*m);
      auto text = fl::wire::DecodeRelayRequest(m->payload);
      FL_FUZZ_CHECK(checked.ok() == text.ok(), m->payload);
      if (checked.ok()) {
        FL_FUZZ_CHECK(checked->request_id == text->request_id && checked->method == text->method &&
                          checked->path == text->path && checked->query == text->query &&
                          checked->headers == text->headers && checked->body == text->body &&
                          checked->timeout_ms == text->timeout_ms,
                      m->payload);
      } else {
        FL_FUZZ_CHECK(checked.error().message() == text.error().message(), m->payload);
      }
    }
  } else {
    FL_FUZZ_CHECK(!m.error().message().empty());
  }

  CheckRelayRequest(in);
  return 0;
}
