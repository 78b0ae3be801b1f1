/*
 * Builds the simulator's HTTP responses. Answer sets the status, headers and body. Envelope wraps
 * a code, message and data in the gateway's JSON with a numbered request_id. Ok and Fail are the
 * two envelope shapes built on these.
 */
#include "answers.h"

namespace fl::sim {

namespace http = boost::beast::http;
namespace json = boost::json;

HttpResponse Answers::Answer(const HttpRequest& req, int status, std::string body,
                             std::string content_type) {
  // The response copies the request's HTTP version, and prepare_payload below sets Content-Length
  // from the body.
  HttpResponse res{http::status(status), req.version()};
  res.set(http::field::server, "fernloop-gateway-sim");
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// An atomic counter, not the state lock: callers may hold that lock.
std::string Answers::Envelope(int64_t code, std::string_view message, json::value data) {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  // The counter is incremented before use, so the first envelope carries req_1.
  o["request_id"] = "req_" + std::to_string(++seq_);
  o["data"] = std::move(data);
  return json::serialize(o);
}

HttpResponse Answers::Ok(const HttpRequest& req, json::value data) {
  return Answer(req, 200, Envelope(0, "ok", std::move(data)));
}

HttpResponse Answers::Fail(const HttpRequest& req, int status, int64_t code,
                           std::string_view message) {
  return Answer(req, status, Envelope(code, message, nullptr));
}

}  // namespace fl::sim
