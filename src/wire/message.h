// The records that travel over the relay WebSocket and their JSON form.
// The encoding is exactly what the gateway sees: compact, fields in
// declaration order, header maps sorted by byte order, Go-compatible string
// escaping (HTML characters and U+2028/U+2029 escaped, one \ufffd per byte of
// invalid UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"

namespace fl::wire {

inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeRelayRequest = "relay.request";
inline constexpr std::string_view kTypeRelayResponse = "relay.response";
inline constexpr std::string_view kTypeRelayError = "relay.error";

// The envelope of every relay message.
struct Message {
  std::string type;        // always written
  std::string request_id;  // left out when empty
  std::string session_id;  // left out when empty
  std::string payload;     // raw JSON text of one value; left out when empty
  // Set when `payload` was written by one of the Encode functions below,
  // whose output is compact and HTML-escaped already: it is then sent as it
  // is rather than checked and compacted again.
  bool payload_encoded = false;
  // Set by DecodeMessage: `payload` is one valid JSON value, so decoding
  // the record in it need not check that again.
  bool payload_valid = false;
};

// Payload of "relay.request" (gateway to program; decoded only).
struct RelayRequest {
  std::string request_id;
  std::string endpoint_url;
  std::string method;
  std::string path;
  HeaderMap query;
  HeaderMap headers;
  std::string body;
  int64_t timeout_ms = 0;
  std::string created_at;
};

// Payload of "relay.response" (program to gateway; encoded only).
struct RelayResponse {
  std::string type{kTypeRelayResponse};
  std::string request_id;
  std::string session_id;
  int64_t status = 0;
  HeaderMap headers;  // left out when empty
  std::string body;
  int64_t duration_ms = 0;
};

// Payload of "relay.error" (program to gateway; encoded only).
struct RelayError {
  std::string type{kTypeRelayError};
  std::string request_id;
  std::string session_id;
  std::string error_code;
  std::string message;
  int64_t duration_ms = 0;
};

// Encodes an envelope. Fails only when `payload` is not one valid JSON value:
// "marshal message: <cause>".
Result<std::string> EncodeMessage(const Message& m);
// Payload records always encode.
std::string EncodeRelayResponse(const RelayResponse& r);
std::string EncodeRelayError(const RelayError& e);

// Decodes an envelope; a top-level null gives an empty Message.
Result<Message> DecodeMessage(std::string_view json);
// Decodes a "relay.request" payload; an empty text fails, null gives an
// empty request.
Result<RelayRequest> DecodeRelayRequest(std::string_view json);
// Decodes the "relay.request" payload of a message, without checking again
// a payload that DecodeMessage has checked.
Result<RelayRequest> DecodeRelayRequest(const Message& m);

}  // namespace fl::wire
