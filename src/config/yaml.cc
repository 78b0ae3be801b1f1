/*
 * Holds a small YAML value tree and the rules for reading plain scalars and writing a tree back as
 * block-style text. ResolvePlain types a plain scalar by trying null, bool, int, float and then
 * text. ChooseStyle uses it, together with the older-reader words and the indicator checks, to
 * pick plain, quoted or literal output so that text reads back as the same text. WriteDocument
 * walks a map through WriteMap, WriteList and WriteAfterIndicator, indenting nested nodes by kStep
 * columns and putting a map's first key on the same line as a list dash. SortKeys may be applied
 * first to put map keys in natural order.
 */
#include "config/yaml.h"

#include "base/integer.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace fl::config::yaml {

Value::Value() = default;

Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::kText;
  v.text = std::move(s);
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind = Kind::kInt;
  v.int_value = i;
  return v;
}
Value Value::Float(double f) {
  Value v;
  v.kind = Kind::kFloat;
  v.float_value = f;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.bool_value = b;
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kList;
  v.list = std::move(items);
  return v;
}
Value Value::Map(std::vector<std::pair<std::string, Value>> entries) {
  Value v;
  v.kind = Kind::kMap;
  v.map = std::move(entries);
  return v;
}

namespace {

// Empty plain text resolves to null, as do the tilde and the three spellings of null.
bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these three case forms are booleans here. "yes" and "on" stay text on reading and are
// handled by IsLegacyNonText when writing.
std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60(std::string_view s) {
  // Examples: "1:30" and "1_000:00:05.5" match. "1:60" fails because a two-digit group may not
  // start above 5, and "1:234" fails because a group takes at most two digits and the third is
  // left over.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    size_t n = i - start;
    if (n == 0 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Only the infinities take a sign. "-.nan" fails the number check and so stays text.
std::optional<double> FloatWord(const std::string& s) {
  std::string_view body(s);
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!IsFloatNumber(s)) return std::nullopt;
  std::string_view v(s);
  // std::from_chars rejects a leading plus sign, so it is dropped; the minus sign is left for
  // from_chars.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ptr != v.data() + v.size()) return std::nullopt;
  // Examples: "1e400" gives +infinity, "-1e400" gives -infinity, and "1e-400" gives 0.0 with its
  // sign kept. On this error from_chars leaves d unset, so the value is rebuilt here.
  if (ec == std::errc::result_out_of_range) {
    // Too large: the sign decides the infinity; too small: zero.
    bool neg = v[0] == '-';
    bool tiny = v.find_first_of("123456789") == std::string_view::npos ||
                v.find("e-") != std::string_view::npos || v.find("E-") != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return d;
}

// Texts that older YAML readers take for something other than text.
bool IsLegacyNonText(const std::string& s) {
  // These words resolve to text in ResolvePlain, so without this check they would be written plain
  // and read as booleans by such readers. Base-60 forms such as "1:30" are treated the same way.
  static const char* const kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                       "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return IsBase60(s);
}

// Characters that only an escape in double quotes can carry.
bool NeedsEscape(char32_t c) {
  // Tab and line feed are exempt: a tab can stand in plain or quoted text, and line feeds push
  // ChooseStyle to a literal block.
  if (c == '\t' || c == '\n') return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFEFF || c == 0x2028 ||
         c == 0x2029;
}

// Expects non-empty text, since it reads front and back; ChooseStyle returns early for empty text.
// Examples: "a: b", "-x", "x #y" and "key:" need quotes, while "a:b" and "x#y" can stand plain.
bool CannotStandPlain(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(s.front()) || blank(s.back())) return true;
  static const std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.starts_with("...")) return true;
  if (s.back() == ':') return true;
  for (std::string_view bad : {": ", ":\t", " #", "\t#"}) {
    if (s.find(bad) != std::string::npos) return true;
  }
  return false;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // DecodeRune reports an invalid byte as kRuneError with length 1. A valid U+FFFD spans more
    // bytes and is copied like any other character.
    const auto [cp, n] = DecodeRune(s.substr(i));
    if (cp == kRuneError && n == 1) {
      // Not UTF-8: carry the byte through unchanged.
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (NeedsEscape(cp)) {
          char buf[16];
          if (cp <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          }
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// A quote inside is doubled, so it's becomes 'it''s'. Nothing else is escaped, which is why
// ChooseStyle sends control characters to double quotes instead.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// A literal block whose content lines stand at `col`, `step` columns deeper
// than the node that holds it. Chomping and indentation indicators make it
// read back byte for byte.
std::string LiteralBlock(std::string_view s, int col, int step) {
  std::string out = "|";
  // A reader infers indentation from the first non-empty line, so a leading space or an empty
  // first line needs the explicit step.
  if (s.front() == ' ' || s.front() == '\n') out += std::to_string(step);
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  if (trailing == 0) {
    out += '-';
  } else if (trailing > 1 || trailing == s.size()) {
    out += '+';
  }
  out += '\n';
  std::string_view body = s;
  if (trailing > 0) body.remove_suffix(1);  // the last line's own line feed
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? body.npos : nl - start);
    // Empty lines get no indentation, which leaves no trailing blanks.
    if (!line.empty()) {
      out.append(static_cast<size_t>(col), ' ');
      out.append(line);
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Shortest round-trip digits: 2.0 gives "2", which then becomes "2.0". 1e20 gives "1e+20", which
  // already reads back as a float.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ptr);
  // Keep it a float when read back.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Columns added for each level of nesting.
constexpr int kStep = 4;

// Text written after "key: " or "- "; includes the line end.
std::string ScalarText(const std::string& s, int col) {
  switch (ChooseStyle(s)) {
    case Style::kPlain:
      return s + "\n";
    case Style::kSingleQuoted:
      return SingleQuoted(s) + "\n";
    case Style::kDoubleQuoted:
      return DoubleQuoted(s) + "\n";
    case Style::kLiteral:
      // The block's content lines sit one step deeper than the column of the key or dash that
      // holds it.
      return LiteralBlock(s, col + kStep, kStep);
  }
  return s + "\n";
}

// Keys never use a literal block, so a key containing a line feed falls through to double quotes
// and shows it as \n.
std::string KeyText(const std::string& s) {
  switch (ChooseStyle(s)) {
    case Style::kPlain:
      return s;
    case Style::kSingleQuoted:
      return SingleQuoted(s);
    default:
      return DoubleQuoted(s);
  }
}

void WriteMap(std::string& out, const Value& map, int col, bool first_inline);
void WriteList(std::string& out, const Value& list, int col);

// Writes what follows an indicator ("key:" or "-") standing at `col`.
void WriteAfterIndicator(std::string& out, const Value& v, int col, bool in_list) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += " null\n";
      break;
    case Value::Kind::kBool:
      out += v.bool_value ? " true\n" : " false\n";
      break;
    case Value::Kind::kInt:
      out += " " + std::to_string(v.int_value) + "\n";
      break;
    case Value::Kind::kFloat:
      out += " " + FormatFloat(v.float_value) + "\n";
      break;
    case Value::Kind::kText:
      out += " " + ScalarText(v.text, col);
      break;
    case Value::Kind::kList:
      if (v.list.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        WriteList(out, v, col + kStep);
      }
      break;
    case Value::Kind::kMap:
      if (v.map.empty()) {
        out += " {}\n";
      } else if (in_list) {
        out += ' ';
        WriteMap(out, v, col + 2, true);
      } else {
        out += '\n';
        WriteMap(out, v, col + kStep, false);
      }
      break;
  }
}

void WriteMap(std::string& out, const Value& map, int col, bool first_inline) {
  bool first = true;
  for (const auto& [key, value] : map.map) {
    // When first_inline is set, the first key follows "- " on the same line, so it gets no
    // indentation.
    if (!(first && first_inline)) out.append(static_cast<size_t>(col), ' ');
    first = false;
    out += KeyText(key);
    out += ':';
    WriteAfterIndicator(out, value, col, false);
  }
}

void WriteList(std::string& out, const Value& list, int col) {
  for (const Value& item : list.list) {
    out.append(static_cast<size_t>(col), ' ');
    out += '-';
    WriteAfterIndicator(out, item, col, true);
  }
}

}  // namespace

// The order matters: "~" is null, "True" a bool, "42" an int, "1.5" a float and "yes" text.
Value ResolvePlain(const std::string& s) {
  if (IsNullWord(s)) return Value::Null();
  if (auto b = BoolWord(s)) return Value::Bool(*b);
  int64_t i = 0;
  if (ParseInt64(s, Underscores::kRefused, &i) == IntStatus::kOk) return Value::Int(i);
  if (auto f = FloatWord(s)) return Value::Float(*f);
  return Value::Text(s);
}

// Examples: "" and "true" get double quotes, "a: b" single quotes, "it's: x" double quotes, "a\nb"
// a literal block, and "hello" stays plain. An invalid UTF-8 byte or a control character forces
// double quotes first, because no other style can carry it.
Style ChooseStyle(const std::string& s) {
  if (s.empty()) return Style::kDoubleQuoted;
  bool has_newline = false;
  for (size_t i = 0; i < s.size();) {
    const auto [cp, n] = DecodeRune(std::string_view(s).substr(i));
    if ((cp == kRuneError && n == 1) || NeedsEscape(cp)) return Style::kDoubleQuoted;
    has_newline = has_newline || cp == '\n';
    i += n;
  }
  if (has_newline) return Style::kLiteral;
  if (ResolvePlain(s).kind != Value::Kind::kText || IsLegacyNonText(s)) {
    return Style::kDoubleQuoted;
  }
  // Text with a quote goes in double quotes: other readers (libfyaml 0.7)
  // misread two escaped quotes in a row inside single quotes.
  if (CannotStandPlain(s)) {
    return s.find('\'') == std::string::npos ? Style::kSingleQuoted : Style::kDoubleQuoted;
  }
  return Style::kPlain;
}

// Digit runs compare by value, so "a2" < "a10". For equal values the run with fewer leading zeros
// comes first, so "1" < "01". Otherwise a non-letter sorts before a letter ("a_b" < "ab"), except
// right after a digit run, where the letter comes first ("v1a" < "v1_"). Bytes from 0x80 up count
// as letters.
bool NaturalLess(const std::string& a, const std::string& b) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  size_t i = 0, j = 0;
  bool after_digits = false;
  while (i < a.size() && j < b.size()) {
    char ca = a[i], cb = b[j];
    if (is_digit(ca) && is_digit(cb)) {
      // Compare whole digit runs by value.
      size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      std::string_view ra(a.data() + zi, ei - zi), rb(b.data() + zj, ej - zj);
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (ra != rb) return ra < rb;
      if (ei - i != ej - j) return ei - i < ej - j;  // fewer leading zeros first
      i = ei;
      j = ej;
      after_digits = true;
      continue;
    }
    bool la = is_letter(ca), lb = is_letter(cb);
    if (la != lb) return after_digits ? la : lb;
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    after_digits = is_digit(ca);
    ++i;
    ++j;
  }
  // When one string runs out, the one with less left over is smaller, so a prefix sorts first:
  // "ab" < "abc".
  return a.size() - i < b.size() - j;
}

void SortKeys(Value& value) {
  if (value.kind == Value::Kind::kMap) {
    // A stable sort, so keys that compare equal keep their order. Values and list items are then
    // sorted recursively.
    std::stable_sort(value.map.begin(), value.map.end(),
                     [](const auto& x, const auto& y) { return NaturalLess(x.first, y.first); });
    for (auto& entry : value.map) SortKeys(entry.second);
  } else if (value.kind == Value::Kind::kList) {
    for (auto& item : value.list) SortKeys(item);
  }
}

std::string WriteDocument(const Value& map) {
  std::string out;
  // A map with no entries is written in flow form, because block style would produce no lines.
  if (map.map.empty()) return "{}\n";
  WriteMap(out, map, 0, false);
  return out;
}

}  // namespace fl::config::yaml
