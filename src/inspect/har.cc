#include "inspect/har.h"

#include <algorithm>

#include "base/text.h"
#include "base/time_text.h"
#include "console/redact.h"
#include "json/encode.h"
#include "session/display.h"

namespace fl::inspect::har {

namespace {

// What the log says of a body it no longer has, or has only in part.
constexpr std::string_view kDropped = "The body is no longer kept.";
constexpr std::string_view kTruncated = "The body was cut short.";

const HeaderMap kNone;

const HeaderMap& Or(const HeaderMap* m) {
  return m ? *m : kNone;
}

// The value of a header named in any letter case, as shown; empty if none.
std::string_view Find(const HeaderMap& headers, std::string_view name,
                      const std::vector<std::string>& sensitive) {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreAsciiCase(n, name)) return console::ShownValue(n, v, sensitive);
  }
  return {};
}

// Writes the log into one buffer, members in the order HAR lists them.
class Writer {
 public:
  Writer(std::string& out, const std::vector<std::string>& sensitive)
      : out_(out), sensitive_(sensitive) {}

  void Log(const std::vector<Entry>& entries, std::string_view version) {
    out_ += R"({"log":{"version":"1.2","creator":{"name":"fernloop-cli","version":)";
    Text(version);
    out_ += R"(},"entries":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_ += ',';
      One(entries[i]);
    }
    out_ += "]}}\n";
  }

 private:
  void One(const Entry& e) {
    out_ += R"({"startedDateTime":)";
    Text(FormatUtcMillis(e.received));
    out_ += R"(,"time":)";
    json::AppendInt64(out_, e.duration_ms);
    Request(e);
    Response(e);
    out_ += R"(,"cache":{},"timings":{"send":0,"wait":)";
    json::AppendInt64(out_, e.duration_ms);
    out_ += R"(,"receive":0}})";
  }

  void Request(const Entry& e) {
    const HeaderMap& headers = Or(e.request_headers);
    out_ += R"(,"request":{"method":)";
    Text(e.method);
    out_ += R"(,"url":)";
    Text(e.url);
    out_ += R"(,"httpVersion":"HTTP/1.1","cookies":[],"headers":)";
    Pairs(headers, true);
    out_ += R"(,"queryString":)";
    Pairs(Or(e.query), false);
    if (e.bodies_dropped) {
      out_ += R"(,"headersSize":-1,"bodySize":-1,"comment":)";
      Text(kDropped);
    } else {
      if (!e.request_body.empty()) {
        out_ += R"(,"postData":{"mimeType":)";
        Text(MimeType(headers));
        Body(e.request_body);
        out_ += '}';
      }
      out_ += R"(,"headersSize":-1,"bodySize":)";
      json::AppendInt64(out_, static_cast<int64_t>(e.request_body.size()));
    }
    out_ += '}';
  }

  void Response(const Entry& e) {
    if (!e.error.empty()) {
      // The endpoint never answered: an empty response that says why.
      out_ += R"(,"response":{"status":0,"statusText":"","httpVersion":"","cookies":[],)"
              R"("headers":[],"content":{"size":0,"mimeType":"x-unknown"},"redirectURL":"",)"
              R"("headersSize":-1,"bodySize":-1,"comment":)";
      Text(e.error);
      out_ += '}';
      return;
    }
    const HeaderMap& headers = Or(e.response_headers);
    out_ += R"(,"response":{"status":)";
    json::AppendInt64(out_, e.status);
    out_ += R"(,"statusText":)";
    Text(session::StatusText(e.status));
    out_ += R"(,"httpVersion":"HTTP/1.1","cookies":[],"headers":)";
    Pairs(headers, true);
    out_ += R"(,"content":{"size":)";
    const int64_t size = e.bodies_dropped ? -1 : static_cast<int64_t>(e.response_body.size());
    json::AppendInt64(out_, size);
    out_ += R"(,"mimeType":)";
    Text(MimeType(headers));
    if (e.bodies_dropped) {
      out_ += R"(,"comment":)";
      Text(kDropped);
    } else {
      if (!e.response_body.empty()) Body(e.response_body);
      if (e.response_truncated) {
        out_ += R"(,"comment":)";
        Text(kTruncated);
      }
    }
    out_ += R"(},"redirectURL":)";
    Text(Find(headers, "Location", sensitive_));
    out_ += R"(,"headersSize":-1,"bodySize":)";
    json::AppendInt64(out_, size);
    out_ += '}';
  }

  // [{"name":...,"value":...}] in byte order of the names; header values
  // masked as shown.
  void Pairs(const HeaderMap& pairs, bool headers) {
    out_ += '[';
    bool first = true;
    for (const auto& [name, value] : pairs) {
      if (!first) out_ += ',';
      first = false;
      out_ += R"({"name":)";
      Text(name);
      out_ += R"(,"value":)";
      Text(headers ? console::ShownValue(name, value, sensitive_) : std::string_view(value));
      out_ += '}';
    }
    out_ += ']';
  }

  // ,"text":... with "encoding":"base64" for bytes that are not UTF-8.
  void Body(std::string_view body) {
    out_ += R"(,"text":)";
    if (ValidUtf8(body)) {
      Text(body);
    } else {
      Text(Base64Encode(body));
      out_ += R"(,"encoding":"base64")";
    }
  }

  std::string_view MimeType(const HeaderMap& headers) const {
    const std::string_view type = Find(headers, "Content-Type", sensitive_);
    return type.empty() ? "x-unknown" : type;
  }

  void Text(std::string_view s) { json::AppendTextString(out_, s); }

  std::string& out_;
  const std::vector<std::string>& sensitive_;
};

// Room for the log: the bodies (base64 takes a third more) and the rest of
// an entry, so that the buffer grows at most once or twice.
size_t SizeHint(const std::vector<Entry>& entries) {
  size_t n = 256;
  for (const Entry& e : entries) {
    n += 1024 + (e.request_body.size() + e.response_body.size()) * 4 / 3;
  }
  return n;
}

}  // namespace

std::string Encode(std::vector<Entry> entries, std::string_view version,
                   const std::vector<std::string>& sensitive) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.received < b.received; });
  std::string out;
  out.reserve(SizeHint(entries));
  Writer(out, sensitive).Log(entries, version);
  return out;
}

}  // namespace fl::inspect::har
