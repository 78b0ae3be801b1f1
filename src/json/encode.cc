#include "json/encode.h"

#include <charconv>

#include "json/scanner.h"

namespace fl::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave the plain-copy loop of AppendString: they need an escape
// or (0x80 and up) a UTF-8 check.
struct StringTable {
  bool stop[256];
  constexpr StringTable() : stop() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
    stop[static_cast<int>('"')] = stop[static_cast<int>('\\')] = true;
    stop[static_cast<int>('<')] = stop[static_cast<int>('>')] = true;
    stop[static_cast<int>('&')] = true;
  }
};
constexpr StringTable kStringTable{};

void AppendByteEscape(std::string& out, unsigned char c) {
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, 6);
}

// Copies a string token of valid JSON, escaping <, >, & and U+2028/U+2029.
void AppendHTMLEscapedToken(std::string& out, const char* b, const char* e) {
  const auto* p = reinterpret_cast<const unsigned char*>(b);
  const auto* end = reinterpret_cast<const unsigned char*>(e);
  const auto* start = p;
  while (p < end) {
    const unsigned char c = *p;
    if (c == '<' || c == '>' || c == '&') {
      out.append(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p));
      AppendByteEscape(out, c);
      start = ++p;
    } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
      out.append(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p));
      out += "\\u202";
      out += kHex[p[2] & 0xF];
      p += 3;
      start = p;
    } else {
      ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(end));
}

class CompactSink {
 public:
  explicit CompactSink(std::string& out) : out_(out) {}
  void Punct(char c) { out_ += c; }
  void String(const char* b, const char* e) { AppendHTMLEscapedToken(out_, b, e); }
  void Scalar(const char* b, const char* e) { out_.append(b, e); }

 private:
  std::string& out_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* start = p;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p));
  };
  while (p < end) {
    if (!kStringTable.stop[*p]) {
      ++p;
      continue;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendByteEscape(out, c);
          break;
      }
      start = ++p;
      continue;
    }
    const size_t n = detail::Utf8SequenceLength(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out += "\\u202";
      out += kHex[p[2] & 0xF];
      p += 3;
      start = p;
    } else {
      p += n;
    }
  }
  flush();
  out += '"';
}

void AppendInt64(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status AppendCompactHTMLEscaped(std::string& out, std::string_view json) {
  const size_t original = out.size();
  out.reserve(original + json.size());
  CompactSink sink(out);
  size_t value_end = 0;
  detail::ScanError err;
  if (!detail::Scan(json, sink, &value_end, &err)) {
    out.resize(original);
    return Error(detail::ScanErrorMessage(err));
  }
  return Status::Ok();
}

Result<std::string> CompactHTMLEscaped(std::string_view json) {
  std::string out;
  Status s = AppendCompactHTMLEscaped(out, json);
  if (!s.ok()) return s.error();
  return out;
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
  out_ += '{';
}

void ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::StringOmitEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) String(key, value);
  return *this;
}

ObjectWriter& ObjectWriter::Int64(std::string_view key, int64_t value) {
  Key(key);
  AppendInt64(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::StringMap(std::string_view key,
                                      const std::map<std::string, std::string>& value) {
  Key(key);
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : value) {
    if (!first) out_ += ',';
    first = false;
    AppendString(out_, k);
    out_ += ':';
    AppendString(out_, v);
  }
  out_ += '}';
  return *this;
}

ObjectWriter& ObjectWriter::StringMapOmitEmpty(std::string_view key,
                                               const std::map<std::string, std::string>& value) {
  if (!value.empty()) StringMap(key, value);
  return *this;
}

Status ObjectWriter::RawOmitEmpty(std::string_view key, std::string_view json) {
  if (json.empty()) return Status::Ok();
  const size_t original = out_.size();
  const bool was_first = first_;
  Key(key);
  Status s = AppendCompactHTMLEscaped(out_, json);
  if (!s.ok()) {
    out_.resize(original);
    first_ = was_first;
  }
  return s;
}

void ObjectWriter::Close() {
  out_ += '}';
}

}  // namespace fl::json
