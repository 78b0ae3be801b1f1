/*
 * Checks and re-indents JSON text by running the shared scanner with one of two sinks. NullSink
 * ignores every token, so IsValid only uses the scan's verdict. IndentSink rebuilds the text token
 * by token into a string the caller owns. After an opening bracket, IndentSink sets need_indent_
 * and waits. The next non-closing token then breaks the line one level deeper (OpenPending), while
 * an immediate closer keeps the container as {} or []. Indent appends whatever follows the value's
 * end unchanged, and returns the input as it was when the scan fails.
 */
#include "json/format.h"

#include "json/scanner.h"

namespace fl::json {

namespace {

struct NullSink {
  void Punct(char) {}
  void String(const char*, const char*) {}
  void Scalar(const char*, const char*) {}
};

// Go's json.Indent with prefix "" and indent "  ".
class IndentSink {
 public:
  explicit IndentSink(std::string& out) : out_(out) {}

  void Punct(char c) {
    const bool closer = c == '}' || c == ']';
    if (!closer) OpenPending();
    switch (c) {
      case '{':
      case '[':
        // Held back so that empty containers stay {} and [].
        need_indent_ = true;
        out_ += c;
        break;
      case ',':
        out_ += c;
        Newline();
        break;
      case ':':
        out_ += ": ";
        break;
      default:  // closer
        if (need_indent_) {
          need_indent_ = false;
        } else {
          // Reached only when the container had content, so depth_ was raised by OpenPending; e.g.
          // "[[]]" ends as "[\n  []\n]", with the inner pair left compact.
          --depth_;
          Newline();
        }
        out_ += c;
        break;
    }
  }
  void String(const char* b, const char* e) {
    OpenPending();
    out_.append(b, static_cast<size_t>(e - b));
  }
  void Scalar(const char* b, const char* e) {
    OpenPending();
    out_.append(b, static_cast<size_t>(e - b));
  }

 private:
  void OpenPending() {
    if (!need_indent_) return;
    need_indent_ = false;
    ++depth_;
    Newline();
  }
  void Newline() {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool need_indent_ = false;
  size_t depth_ = 0;
};

}  // namespace

bool IsValid(std::string_view text) {
  NullSink sink;
  size_t value_end = 0;
  detail::ScanError err;
  return detail::Scan(text, sink, &value_end, &err);
}

std::string Indent(std::string_view valid_json) {
  std::string out;
  // Room for half again the input, so most indentation growth needs no reallocation.
  out.reserve(valid_json.size() + valid_json.size() / 2);
  IndentSink sink(out);
  size_t value_end = 0;
  detail::ScanError err;
  if (!detail::Scan(valid_json, sink, &value_end, &err)) return std::string(valid_json);
  // value_end lies just past the value, so trailing whitespace such as "\r\n" after true is copied
  // as it is.
  out.append(valid_json.substr(value_end));
  return out;
}

}  // namespace fl::json
