/*
 * Turns session events into JSON objects, one per line, each ending in a newline. A private Line
 * builder opens every object with its type and a UTC time in milliseconds, appends keys in call
 * order, and Done closes the object. ReceivedJson, FinishedJson, FailureJson and SummaryJson build
 * the delivery and summary lines, and EventJson dispatches on the event variant to them or to
 * short inline lines. Header values go through the same ShownValue masking as the console, and the
 * path and reason phrase come from the display helpers, so JSON output and console agree.
 */
#include "session/event_json.h"

#include "base/text.h"
#include "base/time_text.h"
#include "console/redact.h"
#include "json/encode.h"
#include "session/display.h"

namespace fl::session {
namespace {

// Builds one object line; texts are escaped with every control character.
class Line {
 public:
  // Every object opens with type and then time. Key always writes a leading comma, which is valid
  // only because type has already been written.
  Line(std::string_view type, WallTime t) {
    out_ += "{\"type\":";
    json::AppendTextString(out_, type);
    Text("time", FormatUtcMillis(t));
  }
  Line& Text(std::string_view key, std::string_view value) {
    Key(key);
    json::AppendTextString(out_, value);
    return *this;
  }
  Line& Int(std::string_view key, int64_t value) {
    Key(key);
    json::AppendInt64(out_, value);
    return *this;
  }
  Line& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // Names and values are written in map order, and each value passes through ShownValue, so
  // sensitive values are masked just as on the console.
  Line& Headers(const HeaderMap& headers, const SensitiveList& sensitive) {
    Key("headers");
    out_ += '{';
    bool first = true;
    for (const auto& [name, value] : headers) {
      if (!first) out_ += ',';
      first = false;
      json::AppendTextString(out_, name);
      out_ += ':';
      json::AppendTextString(out_, console::ShownValue(name, value, sensitive));
    }
    out_ += '}';
    return *this;
  }
  Line& SummaryObject(const Summary& s) {
    Key("summary");
    out_ += "{\"received\":";
    json::AppendInt64(out_, s.received);
    out_ += ",\"answered\":{";
    // One key per status band, in enum order, zeros included, so "answered" always has
    // kStatusBands keys.
    for (size_t i = 0; i < kStatusBands; ++i) {
      if (i > 0) out_ += ',';
      json::AppendString(out_, BandName(static_cast<StatusBand>(i)));
      out_ += ':';
      json::AppendInt64(out_, s.answered[i]);
    }
    out_ += "},\"failed\":{";
    // Likewise one key per failure code, zero counts included, so readers always see the same set
    // of keys.
    for (size_t i = 0; i < kFailureCodes.size(); ++i) {
      if (i > 0) out_ += ',';
      json::AppendString(out_, forward::CodeName(kFailureCodes[i]));
      out_ += ':';
      json::AppendInt64(out_, s.failed[i]);
    }
    out_ += "},\"duration_ms\":";
    // With no recorded durations the field is null rather than an object of zeros.
    if (s.durations) {
      out_ += "{\"p50\":";
      json::AppendInt64(out_, s.durations->p50);
      out_ += ",\"p95\":";
      json::AppendInt64(out_, s.durations->p95);
      out_ += ",\"max\":";
      json::AppendInt64(out_, s.durations->max);
      out_ += '}';
    } else {
      out_ += "null";
    }
    out_ += '}';
    return *this;
  }
  // "routes": [{"prefix": ..., "url": ...}, ...].
  Line& Routes(const forward::Routes& routes) {
    Key("routes");
    out_ += '[';
    for (size_t i = 0; i < routes.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += "{\"prefix\":";
      json::AppendTextString(out_, routes[i].prefix);
      out_ += ",\"url\":";
      json::AppendTextString(out_, routes[i].Target());
      out_ += '}';
    }
    out_ += ']';
    return *this;
  }
  // "body", or "body_base64" when it is not valid UTF-8.
  Line& Body(std::string_view body) {
    // Text that is not valid UTF-8 cannot go into a JSON string as it stands, so such a body is
    // base64-encoded under another key.
    if (ValidUtf8(body)) return Text("body", body);
    return Text("body_base64", Base64Encode(body));
  }
  std::string Done() {
    out_ += "}\n";
    // Moves the text out and leaves the builder spent; each Line produces one object.
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    out_ += ',';
    json::AppendString(out_, key);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

std::string ReceivedJson(WallTime t, const Delivery& delivery, const SensitiveList& sensitive) {
  const wire::RelayRequest& d = *delivery.request;
  // Every field is written even when empty or zero, unlike the console block, which hides empty
  // optional rows.
  return Line("delivery.received", t)
      .Text("request_id", d.request_id)
      .Text("method", d.method)
      .Text("endpoint_url", d.endpoint_url)
      .Text("endpoint_path", FormatPathWithQuery(d.path, d.query))
      .Text("target", delivery.target)
      .Int("timeout_ms", d.timeout_ms)
      .Text("created_at", d.created_at)
      .Headers(delivery.forwarded_headers, sensitive)
      .Body(d.body)
      .Done();
}

std::string FailureJson(WallTime t, std::string_view kind, std::string_view request_id,
                        std::string_view error, std::string_view error_code, int64_t duration_ms) {
  // kind is the prefix of the type, so "delivery" gives "delivery.error".
  return Line(std::string(kind) + ".error", t)
      .Text("request_id", request_id)
      .Text("error", error)
      .Text("error_code", error_code)
      .Int("duration_ms", duration_ms)
      .Done();
}

std::string SummaryJson(WallTime t, const Summary& summary) {
  return Line("session.summary", t).SummaryObject(summary).Done();
}

std::string FinishedJson(WallTime t, std::string_view kind, std::string_view request_id,
                         const forward::ForwardResult& r, const SensitiveList& sensitive) {
  // A failure yields an error line instead of a response, with the failure's text as error and its
  // code name as error_code. A refusal with no detail gives "CONNECTION_REFUSED" for both.
  if (r.failure) {
    return FailureJson(t, kind, request_id, r.failure->Text(), forward::CodeName(r.failure->code),
                       r.duration_ms);
  }
  Line line(std::string(kind) + ".response", t);
  line.Text("request_id", request_id).Int("status", r.status);
  // status_text appears only for known codes: 201 writes "Created", while 299 writes no such key.
  if (const std::string_view reason = StatusText(r.status); !reason.empty()) {
    line.Text("status_text", reason);
  }
  return line.Int("duration_ms", r.duration_ms)
      .Headers(r.headers, sensitive)
      .Body(r.body)
      .Bool("body_truncated", r.body_truncated)
      .Done();
}

std::string EventJson(const Event& e, const SensitiveList& sensitive) {
  return std::visit(
      [&](const auto& ev) -> std::string {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, SessionStarted>) {
          Line line("session.started", e.time);
          line.Text("session_id", ev.session_id)
              .Text("debug_url", ev.debug_url)
              .Text("fallback_target", ev.fallback_target)
              .Text("expires_at", ev.expires_at);
          if (!ev.inspector_url.empty()) line.Text("inspector_url", ev.inspector_url);
          if (!ev.routes.empty()) line.Routes(ev.routes);
          return line.Done();
        } else if constexpr (std::is_same_v<T, DeliveryReceived>) {
          return ReceivedJson(e.time, *ev.delivery, sensitive);
        } else if constexpr (std::is_same_v<T, DeliveryFinished>) {
          // Finished deliveries are always written with kind "delivery", so their type is
          // "delivery.response" or "delivery.error".
          return FinishedJson(e.time, "delivery", ev.delivery->request->request_id, *ev.result,
                              sensitive);
        } else if constexpr (std::is_same_v<T, ParseFailed>) {
          // Parse failures share the "warning" type with notices and are told apart only by the
          // message prefix.
          return Line("warning", e.time)
              .Text("message", "Failed to parse request: " + ev.message)
              .Done();
        } else if constexpr (std::is_same_v<T, ConnectionLost>) {
          return Line("connection.lost", e.time).Text("error", ev.error).Done();
        } else if constexpr (std::is_same_v<T, ConnectionRestored>) {
          return Line("connection.reconnected", e.time).Done();
        } else if constexpr (std::is_same_v<T, Notice>) {
          return Line("warning", e.time).Text("message", ev.message).Done();
        } else if constexpr (std::is_same_v<T, SessionClosed>) {
          return Line("session.closed", e.time).SummaryObject(ev.summary).Done();
        } else {
          // ConnectFailed ends the command with an error on the error
          // stream; SessionEnding has nothing to say.
          return std::string();
        }
      },
      e.body);
}

}  // namespace fl::session
