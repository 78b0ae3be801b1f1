/*
 * Builds the console blocks of a session: the announcement, a received delivery, an endpoint
 * response and a forward error, each put together in one console::Block through KeyValue, Line and
 * Plain calls. Shared helpers do the detail work. FormatPathWithQuery rebuilds the path with its
 * encoded query, and FormatBodyPreview cuts a body at kPreviewLimit bytes and re-indents it when
 * the kept text is valid JSON. AppendHeaders masks the values the sensitive list names, and
 * StatusText supplies reason phrases. Rendering reads only its arguments and keeps no state
 * between calls.
 */
#include "session/display.h"

#include <algorithm>

#include <fmt/format.h>

#include "console/redact.h"
#include "forward/target.h"
#include "json/format.h"

namespace fl::session {
namespace {

// The most bytes of a body that are shown; a longer body is cut here and followed by a note giving
// its full size.
constexpr size_t kPreviewLimit = 8192;

}  // namespace

// Codes outside the table, such as 299, map to "". RenderResponse then shows "Unknown", and
// FinishedJson leaves status_text out.
std::string_view StatusText(int64_t code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string FormatPathWithQuery(std::string_view path, const HeaderMap& query) {
  // An empty path is shown as "/", and "?" is added only when there is a query, so an empty map
  // leaves no trailing "?". For example, "/hooks" with {b: 2} gives "/hooks?b=2".
  std::string out(path.empty() ? std::string_view("/") : path);
  if (!query.empty()) {
    out += '?';
    out += forward::EncodeQuery(query);
  }
  return out;
}

std::pair<std::string, bool> FormatBodyPreview(std::string_view body) {
  // The cut counts bytes. A 10,000-byte JSON object cut to 8192 bytes is no longer valid JSON, so
  // it is shown raw.
  bool cut = body.size() > kPreviewLimit;
  std::string_view text = body.substr(0, kPreviewLimit);
  // Only the kept prefix is validated, so indentation applies when the whole body fits or when the
  // prefix alone is valid JSON.
  if (json::IsValid(text)) return {json::Indent(text), cut};
  return {std::string(text), cut};
}

void AppendHeaders(console::Block& b, std::string_view title, const HeaderMap& headers,
                   const SensitiveList& sensitive) {
  b.Line(fmt::format("  {}:", title));
  // An empty map still gets its title and a lone "-", so the listing is never blank.
  if (headers.empty()) {
    b.Line("    -");
    return;
  }
  // HeaderMap iterates in byte order, which is the listing order.
  for (const auto& [name, value] : headers) {
    b.Plain("    ").Plain(name).Plain(": ");
    // ShownValue decides masking by the header name and the sensitive list; in the display test
    // the lower-case entry "authorization" masks "Authorization".
    b.Line(console::ShownValue(name, value, sensitive));
  }
}

void AppendBody(console::Block& b, std::string_view title, std::string_view body) {
  b.Line(fmt::format("  {}:", title));
  if (body.empty()) {
    b.Line("    -");
    return;
  }
  auto [preview, cut] = FormatBodyPreview(body);
  // Writes each line of the preview indented by four spaces. A trailing newline yields a last line
  // holding only the indent, and a "\r" before "\n" stays in the line text.
  std::string_view rest = preview;
  while (true) {
    size_t nl = rest.find('\n');
    b.Plain("    ");
    b.Line(rest.substr(0, nl));
    // npos means the last piece has just been written, whether or not it held any text.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The note reports the size of the original body, not of the preview.
  if (cut) b.Line(fmt::format("    ... truncated, total {} bytes", body.size()));
}

console::Block RenderAnnouncement(bool color, const SessionStarted& s) {
  console::Block b(color);
  b.Line("");
  b.Success("Connected to FernLoop CLI Gateway");
  b.Line("");
  b.KeyValue("Session", s.session_id);
  b.KeyValue("Fallback Target", s.fallback_target);
  // One row per route, showing its prefix and the target it maps to.
  for (const forward::Route& r : s.routes) b.KeyValue("Route", r.prefix + " → " + r.Target());
  // Debug URL and Inspector appear only when non-empty, while Session, Fallback Target and Expires
  // always appear, even when empty.
  if (!s.debug_url.empty()) b.KeyValue("Debug URL", s.debug_url);
  b.KeyValue("Expires", s.expires_at);
  if (!s.inspector_url.empty()) b.KeyValue("Inspector", s.inspector_url);
  b.Line("");
  b.Line("  Waiting for requests...");
  b.Line("");
  return b;
}

console::Block RenderRequest(bool color, const Delivery& delivery, const SensitiveList& sensitive) {
  // The delivery must hold a request, since it is dereferenced without a check.
  const wire::RelayRequest& d = *delivery.request;
  console::Block b(color);
  b.Line("");
  b.Header("Received Delivery Attempt");
  b.KeyValue("Request ID", d.request_id);
  b.KeyValue("Method", d.method);
  // Endpoint URL, Timeout and Created At are left out when empty or not positive, as the
  // empty-delivery test shows; all other rows always appear.
  if (!d.endpoint_url.empty()) b.KeyValue("Endpoint URL", d.endpoint_url);
  b.KeyValue("Endpoint Path", FormatPathWithQuery(d.path, d.query));
  b.KeyValue("Request Target", delivery.target);
  if (d.timeout_ms > 0) b.KeyValue("Timeout", fmt::format("{}ms", d.timeout_ms));
  if (!d.created_at.empty()) b.KeyValue("Created At", d.created_at);
  AppendHeaders(b, "Forwarded Headers", delivery.forwarded_headers, sensitive);
  AppendBody(b, "Request Body", d.body);
  b.Line("");
  return b;
}

console::Block RenderResponse(bool color, const forward::ForwardResult& r,
                              const SensitiveList& sensitive) {
  console::Block b(color);
  b.Header("Endpoint Response");
  // A status with no phrase prints as, for example, "299 Unknown".
  std::string_view reason = StatusText(r.status);
  b.KeyValue("Status", fmt::format("{} {}", r.status, reason.empty() ? "Unknown" : reason));
  b.KeyValue("Duration", fmt::format("{}ms", r.duration_ms));
  AppendHeaders(b, "Response Headers", r.headers, sensitive);
  AppendBody(b, "Response Body", r.body);
  b.Line("");
  return b;
}

console::Block RenderError(bool color, const Delivery& delivery, const forward::ForwardResult& r) {
  const wire::RelayRequest& d = *delivery.request;
  console::Block b(color);
  b.Header("Forward Error");
  b.KeyValue("Request ID", d.request_id);
  b.KeyValue("Method", d.method);
  b.KeyValue("Endpoint Path", FormatPathWithQuery(d.path, d.query));
  b.KeyValue("Request Target", delivery.target);
  // With no failure the Error row is still shown, with empty text, rather than left out.
  b.KeyValue("Error", r.failure ? r.failure->Text() : std::string());
  b.KeyValue("Duration", fmt::format("{}ms", r.duration_ms));
  // Only the refusal code gets the hint. The check is on the code, so a network error whose detail
  // reads "CONNECTION_REFUSED" gets none.
  if (r.failure && r.failure->code == forward::FailureCode::kConnectionRefused) {
    b.Line("  Hint: the request target refused the connection.");
    b.Line("        Check the Endpoint URL and confirm that its HTTP service is listening.");
  }
  b.Line("");
  return b;
}

}  // namespace fl::session
