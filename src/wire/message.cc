/*
 * Converts relay messages to and from JSON. The envelope and the response and error records are
 * written field by field in a fixed order, and a request payload is read field by field.
 * DecodeMessage marks a non-empty payload as valid, and the Message overload of DecodeRelayRequest
 * uses that mark to choose its decoder.
 */
#include "wire/message.h"

#include "json/decode.h"
#include "json/encode.h"

namespace fl::wire {

Result<std::string> EncodeMessage(const Message& m) {
  std::string out;
  // The extra 64 bytes allow room for the field names and quoting; the reservation only saves
  // reallocations.
  out.reserve(64 + m.payload.size());
  json::ObjectWriter w(out);
  w.String("type", m.type)
      .StringOmitEmpty("request_id", m.request_id)
      .StringOmitEmpty("session_id", m.session_id);
  // A payload already produced by an encoder is copied as it is; any other payload is checked and
  // compacted, and that check is the only way this function fails.
  if (m.payload_encoded) {
    w.EncodedOmitEmpty("payload", m.payload);
  } else if (Status s = w.RawOmitEmpty("payload", m.payload); !s.ok()) {
    return Error::Wrap("marshal message: ", s.error());
  }
  w.Close();
  return out;
}

std::string EncodeRelayResponse(const RelayResponse& r) {
  std::string out;
  out.reserve(128 + r.body.size());
  json::ObjectWriter w(out);
  w.String("type", r.type)
      .String("request_id", r.request_id)
      .String("session_id", r.session_id)
      .Int64("status", r.status)
      .StringMapOmitEmpty("headers", r.headers)
      .String("body", r.body)
      .Int64("duration_ms", r.duration_ms);
  w.Close();
  return out;
}

std::string EncodeRelayError(const RelayError& e) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("type", e.type)
      .String("request_id", e.request_id)
      .String("session_id", e.session_id)
      .String("error_code", e.error_code)
      .String("message", e.message)
      .Int64("duration_ms", e.duration_ms);
  w.Close();
  return out;
}

Result<Message> DecodeMessage(std::string_view text) {
  Message m;
  json::Fields f("Message");
  f.String("type", &m.type)
      .String("request_id", &m.request_id)
      .String("session_id", &m.session_id)
      .Raw("payload", &m.payload);
  if (Status s = json::DecodeObject(text, f); !s.ok()) return s.error();
  // A payload that came through the decode has been checked as one JSON value; an absent or empty
  // one stays unmarked.
  m.payload_valid = !m.payload.empty();
  return m;
}

namespace {

Result<RelayRequest> DecodeRelayRequestText(std::string_view text, bool checked) {
  RelayRequest r;
  json::Fields f("RelayRequest");
  f.String("request_id", &r.request_id)
      .String("endpoint_url", &r.endpoint_url)
      .String("method", &r.method)
      .String("path", &r.path)
      .StringMap("query", &r.query)
      .StringMap("headers", &r.headers)
      .String("body", &r.body)
      .Int64("timeout_ms", &r.timeout_ms)
      .String("created_at", &r.created_at);
  // `checked` says only that the text was already validated, and the choice of decoder rests on
  // that alone; the fields read are the same either way.
  Status s = checked ? json::DecodeCheckedObject(text, f) : json::DecodeObject(text, f);
  if (!s.ok()) return s.error();
  return r;
}

}  // namespace

Result<RelayRequest> DecodeRelayRequest(std::string_view text) {
  return DecodeRelayRequestText(text, false);
}

Result<RelayRequest> DecodeRelayRequest(const Message& m) {
  // An empty payload takes the unchecked path even when marked, so it fails the way an empty text
  // does in the string overload.
  return DecodeRelayRequestText(m.payload, m.payload_valid && !m.payload.empty());
}

}  // namespace fl::wire
