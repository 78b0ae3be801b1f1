/*
 * Produces JSON text that matches Go's encoder byte for byte. AppendString measures the escaped
 * length first, then writes the string in place using a constexpr escape table for ASCII.
 * AppendTextString splits the input at DEL and the C1 controls and runs each piece through
 * AppendString. AppendCompactHTMLEscaped drives detail::Scan with a CompactSink that copies tokens
 * without whitespace and rewrites only strings, and restores the buffer on failure. ObjectWriter
 * appends members to a caller's string, using first_ to place commas, and needs Close to end the
 * object.
 */
#include "json/encode.h"

#include <charconv>
#include <cstring>

#include "json/scanner.h"
#include "json/words.h"

namespace fl::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escaped form of each ASCII byte in a JSON string, padded to eight bytes
// so that it is stored with one unconditional copy, and its length: 1 (as
// is), 2 (a short escape such as \n) or 6 (\u00XX, also for <, > and &).
struct EscapeTable {
  // Each row is 8 bytes, so the writer can copy a whole row with one memcpy and then advance by
  // len.
  char text[128][8]{};
  unsigned char len[128]{};
  constexpr EscapeTable() {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 128; ++c) {
      const bool unicode = c < 0x20 || c == '<' || c == '>' || c == '&';
      if (unicode) {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        for (int i = 0; i < 6; ++i) text[c][i] = esc[i];
        len[c] = 6;
      } else {
        text[c][0] = static_cast<char>(c);
        len[c] = 1;
      }
    }
    const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                             {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
    for (const auto& pr : pairs) {
      const int c = static_cast<unsigned char>(pr[0]);
      text[c][0] = '\\';
      text[c][1] = pr[1];
      for (int i = 2; i < 8; ++i) text[c][i] = 0;
      len[c] = 2;
    }
  }
};
constexpr EscapeTable kEscape{};

// U+2028 or U+2029 at p (a 3-byte sequence already known to be valid).
bool IsLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

void AppendByteEscape(std::string& out, unsigned char c) {
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, 6);
}

// Bytes that AppendHTMLEscapedToken must look at: '<', '>', '&' and the
// lead byte of U+2028/U+2029.
struct HTMLTable {
  bool stop[256]{};
  constexpr HTMLTable() {
    stop[static_cast<int>('<')] = stop[static_cast<int>('>')] = true;
    stop[static_cast<int>('&')] = stop[0xE2] = true;
  }
};
constexpr HTMLTable kHTMLTable{};

// Appends [b, e); the pointer-and-length form, which is cheaper than the
// iterator-pair overload.
void AppendRange(std::string& out, const unsigned char* b, const unsigned char* e) {
  out.append(reinterpret_cast<const char*>(b), static_cast<size_t>(e - b));
}

// Copies a string token of valid JSON, escaping <, >, & and U+2028/U+2029.
void AppendHTMLEscapedToken(std::string& out, const char* b, const char* e) {
  const auto* p = reinterpret_cast<const unsigned char*>(b);
  const auto* end = reinterpret_cast<const unsigned char*>(e);
  const auto* start = p;
  while (p < end) {
    // detail::SkipWords moves ahead by words while the predicate finds none of the stop bytes. The
    // byte loop after it then finds the exact stop byte, or the end.
    p = detail::SkipWords(p, end, [](uint64_t v) {
      return detail::AnyEqual(v, '<') | detail::AnyEqual(v, '>') | detail::AnyEqual(v, '&') |
             detail::AnyEqual(v, 0xE2);
    });
    while (p < end && !kHTMLTable.stop[*p]) ++p;
    if (p == end) break;
    const unsigned char c = *p;
    if (c != 0xE2) {
      AppendRange(out, start, p);
      AppendByteEscape(out, c);
      start = ++p;
    } else if (end - p >= 3 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
      AppendRange(out, start, p);
      const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[p[2] & 0xF]};
      out.append(esc, 6);
      p += 3;
      start = p;
    } else {
      ++p;
    }
  }
  AppendRange(out, start, end);
}

// Receives the tokens that detail::Scan reports and appends them one after another. Only strings
// are rewritten.
class CompactSink {
 public:
  explicit CompactSink(std::string& out) : out_(out) {}
  void Punct(char c) { out_ += c; }
  void String(const char* b, const char* e) { AppendHTMLEscapedToken(out_, b, e); }
  void Scalar(const char* b, const char* e) { out_.append(b, static_cast<size_t>(e - b)); }

 private:
  std::string& out_;
};

}  // namespace

// Every escape makes the output longer: 1 byte becomes 2 or 6, 3 bytes become 6. So if the
// measured length equals the input length, nothing needs escaping. For example, "a<b" measures 1 +
// 6 + 1 = 8, not 3, so it takes the slow path.
void AppendString(std::string& out, std::string_view s) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  // First the exact output length, so the text is then written in place
  // with no growth check per piece. Most strings need no escape at all.
  // ASCII bytes take no branch of their own in either loop.
  size_t n = 0;
  for (const auto* p = begin; p < end;) {
    while (p < end && *p < 0x80) n += kEscape.len[*p++];
    if (p == end) break;
    const size_t k = detail::Utf8SequenceLength(p, end);
    if (k == 0) {
      n += 6;  // \ufffd
      ++p;
    } else {
      n += k == 3 && IsLineSeparator(p) ? 6 : k;
      p += k;
    }
  }
  const size_t at = out.size();
  if (n == s.size()) {
    out.reserve(at + n + 2);
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  // Eight bytes of slack: every ASCII byte is stored as a full table entry.
  out.resize(at + n + 2 + 8);
  char* w = out.data() + at;
  *w++ = '"';
  for (const auto* p = begin; p < end;) {
    for (; p < end && *p < 0x80; ++p) {
      std::memcpy(w, kEscape.text[*p], 8);
      w += kEscape.len[*p];
    }
    if (p == end) break;
    const size_t k = detail::Utf8SequenceLength(p, end);
    if (k == 0) {
      std::memcpy(w, "\\ufffd", 6);  // NOLINT(bugprone-not-null-terminated-result): bytes
      w += 6;
      ++p;
    } else if (k == 3 && IsLineSeparator(p)) {
      const char esc[6] = {'\\', 'u', '2', '0', '2', kHex[p[2] & 0xF]};
      std::memcpy(w, esc, 6);
      w += 6;
      p += 3;
    } else {
      std::memcpy(w, p, k);
      w += k;
      p += k;
    }
  }
  *w = '"';
  out.resize(at + n + 2);
}

void AppendTextString(std::string& out, std::string_view s) {
  // Split at DEL and the C1 controls; everything between them is escaped as
  // AppendString does.
  auto special = [&](size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x7F) return 1;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return 2;
    }
    return 0;
  };
  size_t first = 0;
  while (first < s.size() && special(first) == 0) ++first;
  if (first == s.size()) {
    AppendString(out, s);
    return;
  }
  std::string piece;
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const int k = special(i);
    if (k == 0) {
      ++i;
      continue;
    }
    piece.clear();
    AppendString(piece, s.substr(start, i - start));
    // Each piece comes back quoted; offset 1 and length size-2 drop both quotes before splicing it
    // in.
    out.append(piece, 1, piece.size() - 2);
    const auto c = static_cast<unsigned char>(k == 1 ? s[i] : s[i + 1]);
    AppendByteEscape(out, c);
    i += static_cast<size_t>(k);
    start = i;
  }
  piece.clear();
  AppendString(piece, s.substr(start));
  out.append(piece, 1, piece.size() - 2);
  out += '"';
}

// 24 bytes hold the longest result, the 20 characters of INT64_MIN.
void AppendInt64(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Scan feeds the sink as it goes, so a failure can leave partial output. The resize removes it,
// which is why nothing is appended on error.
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

// first_ is cleared by the first member, so every later member is preceded by a comma.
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

// A failed raw value removes its key and restores first_. Without this, a later member would
// follow a dangling key, or a comma that has nothing before it.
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

// Nothing is checked here: the text is appended as it is.
ObjectWriter& ObjectWriter::EncodedOmitEmpty(std::string_view key, std::string_view json) {
  if (json.empty()) return *this;
  Key(key);
  out_.append(json);
  return *this;
}

void ObjectWriter::Close() {
  out_ += '}';
}

}  // namespace fl::json
