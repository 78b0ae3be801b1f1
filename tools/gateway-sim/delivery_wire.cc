/*
 * Converts deliveries between their JSON control-route form and the "relay.request" wire message.
 * DeliveryFromJson fills a Delivery from an object. RequestPayload turns a Delivery back into
 * compact payload text under a chosen request id and creation time, and RequestEnvelope wraps that
 * text without parsing it again.
 */
#include "delivery_wire.h"

#include "json_fields.h"

namespace fl::sim {

namespace json = boost::json;

Delivery DeliveryFromJson(const json::object& o) {
  Delivery d;
  d.request_id = Str(o, "request_id");
  d.endpoint_url = Str(o, "endpoint_url");
  // Method, path and source are assigned only when their key is present, so the Delivery defaults
  // survive. The other fields are always assigned and become empty or 0 when absent.
  if (o.contains("method")) d.method = Str(o, "method");
  if (o.contains("path")) d.path = Str(o, "path");
  d.query = StrMap(o, "query");
  d.headers = StrMap(o, "headers");
  d.body = Str(o, "body");
  d.timeout_ms = Int(o, "timeout_ms");
  d.created_at = Str(o, "created_at");
  if (o.contains("source")) d.source = Str(o, "source");
  return d;
}

std::string RequestPayload(const Delivery& d, const std::string& rid, const std::string& created) {
  json::object o;
  o["request_id"] = rid;
  // An empty endpoint_url and an empty query map are left out of the payload, while headers are
  // always written, even as {}.
  if (!d.endpoint_url.empty()) o["endpoint_url"] = d.endpoint_url;
  o["method"] = d.method;
  o["path"] = d.path;
  if (!d.query.empty()) o["query"] = MapJson(d.query);
  o["headers"] = MapJson(d.headers);
  o["body"] = d.body;
  o["timeout_ms"] = d.timeout_ms;
  o["created_at"] = created;
  return json::serialize(o);
}

std::string RequestEnvelope(const std::string& rid, const std::string& session_id,
                            const std::string& payload) {
  // The payload is spliced in as raw text, so it must already be valid JSON. The id and session id
  // go through json::serialize so that any quotes or backslashes in them are escaped.
  return R"({"type":"relay.request","request_id":)" + json::serialize(json::string(rid)) +
         R"(,"session_id":)" + json::serialize(json::string(session_id)) + R"(,"payload":)" +
         payload + "}";
}

}  // namespace fl::sim
