// Internal to src/json: one iterative pass over JSON text that checks the
// syntax exactly as Go's encoding/json scanner does (same error texts) and
// reports the tokens to a sink. Everything that reads JSON text builds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "json/words.h"

namespace fl::json::detail {

// Nesting deeper than this is a syntax error, as in Go.
inline constexpr size_t kMaxDepth = 10000;

using fl::Utf8SequenceLength;

// Why a scan failed.
struct ScanError {
  const char* context = nullptr;  // null: the input ended early
  unsigned char c = 0;            // the offending byte
};

// Go's message for a scan failure, e.g. "invalid character 'x' looking for
// beginning of value" or "unexpected end of JSON input".
std::string ScanErrorMessage(const ScanError& e);

// Character classes for the hot loops.
struct Tables {
  bool string_special[256]{};  // ends a plain run inside a string: '"', '\\', < 0x20
  bool whitespace[256]{};      // space, \t, \n, \r
  bool digit[256]{};
  bool hex[256]{};
  constexpr Tables() {
    for (int c = 0; c < 0x20; ++c) string_special[c] = true;
    string_special[static_cast<int>('"')] = true;
    string_special[static_cast<int>('\\')] = true;
    whitespace[static_cast<int>(' ')] = whitespace[static_cast<int>('\t')] = true;
    whitespace[static_cast<int>('\n')] = whitespace[static_cast<int>('\r')] = true;
    for (int c = '0'; c <= '9'; ++c) digit[c] = hex[c] = true;
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = true;
    for (int c = 'A'; c <= 'F'; ++c) hex[c] = true;
  }
};
inline constexpr Tables kTables{};

// Scans `src` as one JSON value with optional surrounding whitespace and
// calls, in document order:
//   sink.Punct(char)                 for { } [ ] , :
//   sink.String(const char* b, e)    for a string or key, quotes included
//   sink.Scalar(const char* b, e)    for a number or literal
// Returns true on success with *value_end set to the offset just past the
// value (trailing whitespace starts there); false with *err set otherwise.
template <typename Sink>
bool Scan(std::string_view src, Sink& sink, size_t* value_end, ScanError* err) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(src.data());
  const auto* const end = begin + src.size();
  const auto* p = begin;
  // One byte per open container: '{' or '['.
  std::string stack;

  // At the end of input, number and literal states see a blank, as in Go.
  auto at = [&](const unsigned char* q) -> unsigned char { return q < end ? *q : ' '; };
  auto fail = [&](unsigned char c, const char* context) {
    err->c = c;
    err->context = context;
    return false;
  };
  auto fail_eof = [&] {
    err->context = nullptr;
    return false;
  };
  auto skip_ws = [&] {
    while (p < end && kTables.whitespace[*p]) ++p;
  };
  // p at the opening quote; leaves p past the closing quote.
  auto scan_string = [&]() -> bool {
    // Works on a local copy of p (kept in a register), stored back before
    // anything that reads p.
    const auto* const s = p;
    const unsigned char* q = p + 1;
    auto failing = [&](const unsigned char* at, bool eof, unsigned char c, const char* context) {
      p = at;
      return eof ? fail_eof() : fail(c, context);
    };
    for (;;) {
      q = SkipWords(q, end, [](uint64_t v) {
        return AnyBelow(v, 0x20) | AnyEqual(v, '"') | AnyEqual(v, '\\');
      });
      while (q < end && !kTables.string_special[*q]) ++q;
      if (q == end) return failing(q, true, 0, nullptr);
      unsigned char c = *q;
      if (c == '"') {
        p = q + 1;
        sink.String(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(p));
        return true;
      }
      if (c != '\\') return failing(q, false, c, "in string literal");
      ++q;
      if (q == end) return failing(q, true, 0, nullptr);
      c = *q++;
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i, ++q) {
            if (q == end) return failing(q, true, 0, nullptr);
            if (!kTables.hex[*q])
              return failing(q, false, *q, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return failing(q, false, c, "in string escape code");
      }
    }
  };
  auto scan_number = [&]() -> bool {
    const auto* s = p;
    if (*p == '-') {
      ++p;
      if (!kTables.digit[at(p)]) return fail(at(p), "in numeric literal");
    }
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && kTables.digit[*p]) ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!kTables.digit[at(p)]) return fail(at(p), "after decimal point in numeric literal");
      while (p < end && kTables.digit[*p]) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!kTables.digit[at(p)]) return fail(at(p), "in exponent of numeric literal");
      while (p < end && kTables.digit[*p]) ++p;
    }
    sink.Scalar(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(p));
    return true;
  };
  auto scan_literal = [&](std::string_view word, const char* const* contexts) -> bool {
    const auto* s = p++;
    for (size_t i = 1; i < word.size(); ++i, ++p) {
      if (at(p) != static_cast<unsigned char>(word[i])) return fail(at(p), contexts[i - 1]);
    }
    sink.Scalar(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(p));
    return true;
  };
  static constexpr const char* kTrue[] = {"in literal true (expecting 'r')",
                                          "in literal true (expecting 'u')",
                                          "in literal true (expecting 'e')"};
  static constexpr const char* kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static constexpr const char* kNull[] = {"in literal null (expecting 'u')",
                                          "in literal null (expecting 'l')",
                                          "in literal null (expecting 'l')"};
  auto push = [&](char c) -> bool {
    stack.push_back(c);
    if (stack.size() > kMaxDepth) return fail(static_cast<unsigned char>(c), "exceeded max depth");
    sink.Punct(c);
    ++p;
    return true;
  };

  skip_ws();
  for (;;) {
    // A value is expected at p (after optional whitespace).
    skip_ws();
    if (p == end) return fail_eof();
    bool value_done = false;
    switch (*p) {
      case '{':
        if (!push('{')) return false;
        skip_ws();
        if (p == end) return fail_eof();
        if (*p == '}') {
          stack.pop_back();
          sink.Punct('}');
          ++p;
          value_done = true;
          break;
        }
        if (*p != '"') return fail(*p, "looking for beginning of object key string");
        if (!scan_string()) return false;
        skip_ws();
        if (p == end) return fail_eof();
        if (*p != ':') return fail(*p, "after object key");
        sink.Punct(':');
        ++p;
        continue;
      case '[':
        if (!push('[')) return false;
        skip_ws();
        if (p == end) return fail_eof();
        if (*p == ']') {
          stack.pop_back();
          sink.Punct(']');
          ++p;
          value_done = true;
        }
        break;
      case '"':
        if (!scan_string()) return false;
        value_done = true;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!scan_number()) return false;
        value_done = true;
        break;
      case 't':
        if (!scan_literal("true", kTrue)) return false;
        value_done = true;
        break;
      case 'f':
        if (!scan_literal("false", kFalse)) return false;
        value_done = true;
        break;
      case 'n':
        if (!scan_literal("null", kNull)) return false;
        value_done = true;
        break;
      default:
        return fail(*p, "looking for beginning of value");
    }
    if (!value_done) continue;  // an array was opened: its first element follows

    // After a complete value: close containers or move to the next member.
    for (;;) {
      if (stack.empty()) {
        *value_end = static_cast<size_t>(p - begin);
        skip_ws();
        if (p != end) return fail(*p, "after top-level value");
        return true;
      }
      skip_ws();
      if (p == end) return fail_eof();
      const bool in_object = stack.back() == '{';
      if (*p == ',') {
        sink.Punct(',');
        ++p;
        if (in_object) {
          skip_ws();
          if (p == end) return fail_eof();
          if (*p != '"') return fail(*p, "looking for beginning of object key string");
          if (!scan_string()) return false;
          skip_ws();
          if (p == end) return fail_eof();
          if (*p != ':') return fail(*p, "after object key");
          sink.Punct(':');
          ++p;
        }
        break;  // a value follows
      }
      if (*p == (in_object ? '}' : ']')) {  // NOLINT(bugprone-signed-char-misuse): ASCII
        sink.Punct(static_cast<char>(*p));
        stack.pop_back();
        ++p;
        continue;
      }
      return fail(*p, in_object ? "after object key:value pair" : "after array element");
    }
  }
}

}  // namespace fl::json::detail
