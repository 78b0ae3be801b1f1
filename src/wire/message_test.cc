#include "wire/message.h"

#include <gtest/gtest.h>

#include <string>

namespace fl::wire {
namespace {

// Unwraps an encode result and records a non-fatal failure if it failed. A failed result yields an
// empty string, so the caller's EXPECT_EQ reports a mismatch instead of dereferencing an error.
std::string Encode(const Message& m) {
  auto r = EncodeMessage(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// The type key is written even when empty, unlike the other three envelope fields, so a default
// Message still encodes to a one-key object.
TEST(EncodeMessageTest, PongIsOnlyType) {
  EXPECT_EQ(Encode(Message{std::string(kTypePong)}), R"({"type":"pong"})");
  EXPECT_EQ(Encode(Message{}), R"({"type":""})");
}

// Message initializers are in the order type, request_id, session_id, payload. Empty strings are
// omitted, but the literal text null is a real payload and is kept. Payloads lose their
// insignificant spaces, and '<', '&', '>' are escaped in the payload and in the type alike.
TEST(EncodeMessageTest, FieldOrderAndOmissions) {
  struct Case {
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {{"t", "r", "s", R"({"a":1})"},
       R"({"type":"t","request_id":"r","session_id":"s","payload":{"a":1}})"},
      {{"t", "", "s", ""}, R"({"type":"t","session_id":"s"})"},
      {{"t", "r", "", ""}, R"({"type":"t","request_id":"r"})"},
      {{"t", "", "", "null"}, R"({"type":"t","payload":null})"},
      {{"t", "", "", " [ 1 , \"<&>\" ] "}, R"({"type":"t","payload":[1,"\u003c\u0026\u003e"]})"},
      {{"t", "", "", "\"str\""}, R"({"type":"t","payload":"str"})"},
      {{"a<b", "", "", ""}, R"({"type":"a\u003cb"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.m), c.want);
  }
}

// Each payload is not exactly one JSON value: a truncated object, a bare word, two values, and a
// trailing comma. The message is "marshal message: " plus the cause's own message, so callers may
// read either.
TEST(EncodeMessageTest, InvalidPayloadFails) {
  for (std::string payload : {"{", "nope", "{} {}", "{\"a\":1,}"}) {
    auto r = EncodeMessage(Message{"relay.response", "r", "s", payload});
    ASSERT_FALSE(r.ok()) << payload;
    // rfind with start position 0 can only match at the front, so comparing to 0 is a starts-with
    // check.
    EXPECT_EQ(r.error().message().rfind("marshal message: ", 0), 0u) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().message(), "marshal message: " + r.error().cause()->message());
  }
  // Pins the cause text for a truncated payload, which is the same text DecodeMessage gives for
  // empty input.
  auto r = EncodeMessage(Message{"t", "", "", "{"});
  EXPECT_EQ(r.error().message(), "marshal message: unexpected end of JSON input");
}

TEST(EncodeRelayResponseTest, ExactBytes) {
  RelayResponse r;
  r.request_id = "req_1";
  r.session_id = "ses_1";
  r.status = 201;
  r.headers = {{"b", "3"}, {"A", "1"}, {"a", "2"}};
  r.body = "\xFF\x41 <a & b> \"q\"\n";
  r.duration_ms = 12;
  EXPECT_EQ(
      EncodeRelayResponse(r),
      R"({"type":"relay.response","request_id":"req_1","session_id":"ses_1","status":201,)"
      R"("headers":{"A":"1","a":"2","b":"3"},"body":"\ufffdA \u003ca \u0026 b\u003e \"q\"\n",)"
      R"("duration_ms":12})");

  // Unlike the envelope, a default response keeps its empty ids, zero status and empty body; only
  // an empty headers map is left out.
  RelayResponse empty;
  EXPECT_EQ(EncodeRelayResponse(empty),
            R"({"type":"relay.response","request_id":"","session_id":"","status":0,"body":"",)"
            R"("duration_ms":0})");
}

// A negative duration is written as is, and error_code and message get the same HTML escaping.
TEST(EncodeRelayErrorTest, ExactBytes) {
  RelayError e;
  e.request_id = "req_1";
  e.session_id = "ses_1";
  e.error_code = "NETWORK_ERROR: dial tcp: <nil>";
  e.message = e.error_code;
  e.duration_ms = -1;
  EXPECT_EQ(EncodeRelayError(e),
            R"({"type":"relay.error","request_id":"req_1","session_id":"ses_1",)"
            R"("error_code":"NETWORK_ERROR: dial tcp: \u003cnil\u003e",)"
            R"("message":"NETWORK_ERROR: dial tcp: \u003cnil\u003e","duration_ms":-1})");
}

// The same empty request_id is dropped by the envelope but kept as "request_id":"" inside the
// response payload.
TEST(EncodeMessageTest, EmptyRequestIdOmittedInEnvelopeKeptInPayload) {
  RelayResponse r;
  r.session_id = "ses";
  r.status = 200;
  Message m{std::string(kTypeRelayResponse), r.request_id, r.session_id, EncodeRelayResponse(r)};
  EXPECT_EQ(Encode(m),
            R"({"type":"relay.response","session_id":"ses","payload":{"type":"relay.response",)"
            R"("request_id":"","session_id":"ses","status":200,"body":"","duration_ms":0}})");
}

TEST(EncodeMessageTest, PayloadFromSameEncoderPassesUnchanged) {
  // Compacting our own payloads changes nothing, so marking them as encoded
  // (sent without a second pass) gives the same bytes.
  RelayResponse r;
  // The body and headers mix characters that need escaping, an invalid byte, a control byte, a
  // quote, a backslash and multibyte sequences.
  r.body = "<\xE2\x80\xA8&\xFF>\x01\"\\\n \xF0\x9F\x98\x80";
  r.headers = {{"X", "<y>"}, {"\xC3\xA9", "\t"}};
  RelayError e;
  e.error_code = "NETWORK_ERROR: <a> & \xE2\x80\xA9";
  // Each encoder's output must appear verbatim after "payload": whether the fifth field, the
  // encoded flag, is false or true.
  for (const std::string& payload : {EncodeRelayResponse(r), EncodeRelayError(e)}) {
    for (bool encoded : {false, true}) {
      EXPECT_EQ(Encode(Message{"relay.response", "", "", payload, encoded}),
                R"({"type":"relay.response","payload":)" + payload + "}");
    }
  }
}

// Upper- and mixed-case keys still fill their fields. The unknown key is skipped together with its
// nested array and object. The payload keeps its inner spacing but not the whitespace around it.
TEST(DecodeMessageTest, Envelope) {
  auto m = DecodeMessage(
      R"({"TYPE":"relay.request","request_id":"r","Session_ID":"s","extra":[1,{"x":2}],)"
      R"("payload" : {"request_id" : "p",  "body":"x"} })");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->type, "relay.request");
  EXPECT_EQ(m->request_id, "r");
  EXPECT_EQ(m->session_id, "s");
  EXPECT_EQ(m->payload, R"({"request_id" : "p",  "body":"x"})");
}

// A missing payload gives an empty string, and a present one gives its exact text: null stays
// null, escapes are not decoded, 1.50 is not normalized. The later of two payload keys replaces
// the earlier.
TEST(DecodeMessageTest, PayloadKeptRawOrEmpty) {
  struct Case {
    std::string in;
    std::string payload;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", ""},          {R"({"payload":null})", "null"},
      {R"({"payload":[1, 2]})", "[1, 2]"}, {R"({"payload":"s\u0041"})", R"("s\u0041")"},
      {R"({"payload":1.50})", "1.50"},     {R"({"payload":{"a":1},"payload":false})", "false"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.in);
    ASSERT_TRUE(m.ok()) << c.in;
    EXPECT_EQ(m->payload, c.payload) << c.in;
  }
}

// The JSON literal null decodes as an empty Message rather than an error.
TEST(DecodeMessageTest, NullAndFailures) {
  auto m = DecodeMessage("null");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, "");
  EXPECT_EQ(m->payload, "");

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"[]", "json: cannot unmarshal array into Go value of type Message"},
      {R"({"type":1})",
       "json: cannot unmarshal number into Go struct field Message.type of type string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeMessage(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DecodeRelayRequestTest, AllFields) {
  auto r = DecodeRelayRequest(
      R"({"request_id":"req_1","endpoint_url":"https://e.example/h","method":"POST",)"
      R"("path":"/hook","query":{"a":"1","b":"x y"},"headers":{"Content-Type":"application/json",)"
      R"("X-Custom":"v"},"body":"{\"k\":\"\u00e9\"}","timeout_ms":1500,)"
      R"("created_at":"2024-01-02T03:04:05Z","unknown":{"nested":[true]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->request_id, "req_1");
  EXPECT_EQ(r->endpoint_url, "https://e.example/h");
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/hook");
  // The extra parentheses keep the commas inside the braces from splitting the macro arguments.
  EXPECT_EQ(r->query, (HeaderMap{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(r->headers, (HeaderMap{{"Content-Type", "application/json"}, {"X-Custom", "v"}}));
  EXPECT_EQ(r->body, "{\"k\":\"\xC3\xA9\"}");
  EXPECT_EQ(r->timeout_ms, 1500);
  EXPECT_EQ(r->created_at, "2024-01-02T03:04:05Z");
}

TEST(DecodeRelayRequestTest, NullGivesEmptyRequest) {
  auto r = DecodeRelayRequest("null");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->method, "");
  EXPECT_EQ(r->timeout_ms, 0);
  EXPECT_TRUE(r->headers.empty());
}

// Key matching ignores case, so METHOD overrides method. The second headers object merges into the
// first and changes only B. A null for timeout_ms leaves the earlier 5 in place.
TEST(DecodeRelayRequestTest, DuplicateKeysLaterWinsMapsMerge) {
  auto r = DecodeRelayRequest(
      R"({"method":"GET","METHOD":"PUT","headers":{"A":"1","B":"2"},"Headers":{"B":"3"},)"
      R"("timeout_ms":5,"timeout_ms":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->method, "PUT");
  EXPECT_EQ(r->headers, (HeaderMap{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(r->timeout_ms, 5);
}

// Integer fields refuse 1.5 and also 1e3, although 1e3 is whole. 9223372036854775808 is one past
// the int64 maximum. A bad map value is named by its path, as in headers.X.
TEST(DecodeRelayRequestTest, Failures) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"\"str\"", "json: cannot unmarshal string into Go value of type RelayRequest"},
      {"[1]", "json: cannot unmarshal array into Go value of type RelayRequest"},
      {R"({"timeout_ms":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field RelayRequest.timeout_ms of type "
       "int64"},
      {R"({"timeout_ms":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field RelayRequest.timeout_ms of type "
       "int64"},
      {R"({"timeout_ms":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "RelayRequest.timeout_ms of type int64"},
      {R"({"method":5})",
       "json: cannot unmarshal number into Go struct field RelayRequest.method of type string"},
      {R"({"headers":{"X":["a"]}})",
       "json: cannot unmarshal array into Go struct field RelayRequest.headers.X of type string"},
      {R"({"query":"a=1"})",
       "json: cannot unmarshal string into Go struct field RelayRequest.query of type "
       "map[string]string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRelayRequest(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DecodeRelayRequestTest, InvalidTextBecomesReplacementCharacter) {
  // An invalid byte and a lone surrogate escape in body each become one replacement character,
  // written as three bytes. The same happens inside a header key and value.
  auto r = DecodeRelayRequest("{\"body\":\"\xFF\x41\\ud800\",\"headers\":{\"h\xC0\":\"\\udc00\"}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body,
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD");
  EXPECT_EQ(r->headers, (HeaderMap{{"h\xEF\xBF\xBD", "\xEF\xBF\xBD"}}));
}

// Covers a valid object, a number, null, an object with a mistyped field, and an array.
// DecodeMessage accepts every one and marks the payload valid. Decoding from the Message must then
// agree with decoding the text in success, error message and fields.
TEST(DecodeRelayRequestTest, FromADecodedMessageAsFromItsText) {
  for (const std::string payload :
       {R"({"request_id":"r","body":"a\"b\u00e9\ud83d\ude00\n","headers":{"H":"v"}})", R"(5)",
        R"(null)", R"({"timeout_ms":"x"})", R"([1])"}) {
    auto m = DecodeMessage(R"({"type":"relay.request","payload":)" + payload + "}");
    ASSERT_TRUE(m.ok()) << payload;
    EXPECT_TRUE(m->payload_valid);
    auto checked = DecodeRelayRequest(*m);
    auto text = DecodeRelayRequest(payload);
    ASSERT_EQ(checked.ok(), text.ok()) << payload;
    if (!text.ok()) {
      EXPECT_EQ(checked.error().message(), text.error().message());
      continue;
    }
    EXPECT_EQ(checked->request_id, text->request_id);
    EXPECT_EQ(checked->body, text->body);
    EXPECT_EQ(checked->headers, text->headers);
  }
  // A message made by hand is checked as text.
  auto r = DecodeRelayRequest(Message{"relay.request", "", "", "{bad"});
  // The Message is built by hand, so payload_valid is not set and the malformed payload is still
  // rejected.
  EXPECT_FALSE(r.ok());
}

TEST(RoundTripTest, EnvelopeAndPayload) {
  // The gateway-side view: the envelope decodes back and its payload decodes
  // as a request with the same texts (after the replacement of bad bytes).
  RelayResponse resp;
  resp.request_id = "r";
  resp.body = "line\n\t<\xE2\x80\xA8>";
  // The response payload decodes as a RelayRequest because request_id and body have the same names
  // in both. The body contains no invalid bytes, so it returns byte for byte.
  auto wire = EncodeMessage(Message{"relay.response", "r", "s", EncodeRelayResponse(resp)});
  ASSERT_TRUE(wire.ok());
  auto m = DecodeMessage(*wire);
  ASSERT_TRUE(m.ok());
  auto req = DecodeRelayRequest(m->payload);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->request_id, "r");
  EXPECT_EQ(req->body, resp.body);
}

}  // namespace
}  // namespace fl::wire
