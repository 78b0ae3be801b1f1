/*
 * MakeResponse builds every answer here and stamps the security headers on it. TextResponse wraps
 * it for a one-line text body, and ErrorJson builds the JSON body that error answers carry.
 */
#include "inspect/response.h"

#include "json/encode.h"

namespace fl::inspect {

void AddSecurityHeaders(http::fields& fields) {
  // set, not insert: a header already present is replaced, so each name appears once however often
  // this runs.
  fields.set("Content-Security-Policy", kContentSecurityPolicy);
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set("X-Frame-Options", "DENY");
  fields.set(http::field::cache_control, "no-store");
  fields.set("Cross-Origin-Resource-Policy", "same-origin");
  fields.set("Cross-Origin-Opener-Policy", "same-origin");
}

Response MakeResponse(http::status status, std::string_view content_type, std::string body,
                      unsigned version, bool keep_alive) {
  Response res(status, version);
  res.set(http::field::content_type, content_type);
  AddSecurityHeaders(res);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  // Runs last, once the body is in place: prepare_payload takes Content-Length from the body's
  // size.
  res.prepare_payload();
  return res;
}

Response TextResponse(http::status status, std::string_view line, unsigned version,
                      bool keep_alive) {
  std::string body(line);
  body += '\n';
  return MakeResponse(status, "text/plain; charset=utf-8", std::move(body), version, keep_alive);
}

std::string ErrorJson(std::string_view message) {
  std::string out;
  json::ObjectWriter w(out);
  w.String("error", message);
  w.Close();
  return out;
}

}  // namespace fl::inspect
