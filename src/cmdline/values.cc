/*
 * Converts option text to typed values and builds Go-style error wording. Integers go through the
 * shared 64-bit parser, and booleans are matched against a fixed list of spellings. Durations use
 * a scanner over number-and-unit pairs with an unsigned running total. A CSV record is read by
 * first splitting the text into lines and then walking quoted and unquoted fields across them.
 * Each function returns a Result holding either the value or an Error whose message is built here;
 * no state is kept between calls.
 */
#include "cmdline/values.h"

#include <cmath>
#include <limits>

#include "base/integer.h"
#include "base/text.h"

namespace fl::cmdline {
namespace {

// "strconv.ParseInt: parsing ...", naming the Go function on purpose: the
// wording users and their scripts know and match on.
Error NumError(std::string_view fn, std::string_view num, std::string_view what) {
  // For example, NumError("ParseInt", "abc", "invalid syntax") reads `strconv.ParseInt: parsing
  // "abc": invalid syntax`.
  return Error("strconv." + std::string(fn) + ": parsing " + Quote(num) + ": " + std::string(what));
}

// Always names the whole original text, sign included, not only the part where scanning stopped.
Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteAscii(orig));
}

// A unit suffix and its length in nanoseconds.
struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Matched as whole byte strings against the letters after a number, so "ms" is never taken as "m"
// followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

// Plain ASCII range test: bytes of multi-byte unit names fall outside it and so stay part of the
// unit.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// kRange breaks out to the shared return below, which also gives every path through the switch a
// return value.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t n = 0;
  switch (ParseInt64(s, Underscores::kAllowed, &n)) {
    case IntStatus::kOk:
      return n;
    case IntStatus::kSyntax:
      return NumError("ParseInt", s, "invalid syntax");
    case IntStatus::kRange:
      break;
  }
  return NumError("ParseInt", s, "value out of range");
}

// Case-sensitive exact matches only: "tRUE", "yes", "" and " true" all reach the error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NumError("ParseBool", s, "invalid syntax");
}

// Sums each number-and-unit element into an unsigned total capped at 2^63, so "1h1h" is 2h. The
// cap is one above INT64_MAX so that the most negative value can still be read.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", after any sign, is the only number accepted without a unit; "-0" and "+0" give
  // zero.
  if (s == "0") return std::chrono::nanoseconds(0);
  // Empty text or a lone sign.
  if (s.empty()) return InvalidDuration(orig);
  // 2^63, the magnitude of INT64_MIN; every partial value and sum is compared against it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    // Each element must begin with a digit or '.', which rejects "xyz" at once.
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying so v * 10 cannot wrap; the check after adding the digit catches
      // the final step.
      if (v > kLimit / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: keeps as many digits as fit, ignores the rest.
    uint64_t f = 0;
    // f holds the kept fraction digits as an integer and scale the matching power of ten: ".25"
    // gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits past what fits are consumed but dropped, so "1.0000000000000000000001s" reads as
        // exactly 1s.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Neither whole nor fraction digits, as in "." or ".s". A single side is enough: ".5s" and
    // "1.s" pass.
    if (!pre && !post) return InvalidDuration(orig);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // A number at the end of the text, as in "1" or the trailing "2" of "1s2".
    if (u == 0) return Error("time: missing unit in duration " + QuoteAscii(orig));
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = candidate.ns;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + QuoteAscii(unit_name) + " in duration " +
                   QuoteAscii(orig));
    }
    // Overflow test before scaling. For "3000000h", 2^63 / 3600e9 is about 2562047, which is below
    // 3000000, so the text fails here.
    if (v > kLimit / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double and truncated. For "1.5h": 1 × 3600e9, plus 5 × (3600e9 /
      // 10) = 1800e9, gives 5400e9 ns, or 90 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    total += v;
    if (total > kLimit) return InvalidDuration(orig);
  }
  if (neg) {
    // A magnitude of 2^63 cannot be negated as an int64, so it maps straight to INT64_MIN.
    if (total == kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  // A positive total of exactly 2^63 is one past INT64_MAX and fails, although its negative
  // succeeded above.
  if (total > kLimit - 1) return InvalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Reads the first record only and ignores any later lines, so "a\r\nb" gives ["a"]. Empty text
// gives an empty list, while text made only of line breaks gives the error "EOF".
Result<std::vector<std::string>> ParseCsvRecord(std::string_view s) {
  std::vector<std::string> fields;
  if (s.empty()) return fields;

  // Lines as the CSV reader sees them: "\r\n" read as "\n"; the last line
  // keeps no line break when the text has none (and drops a final "\r").
  std::vector<std::string> lines;
  // Every line except a final unterminated one ends in "\n" after any "\r" is dropped. The parser
  // relies on that ending to know where a quoted field crossed a line.
  for (size_t start = 0; start < s.size();) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      std::string line(s.substr(start));
      if (line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      break;
    }
    std::string line(s.substr(start, nl - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line + '\n');
    start = nl + 1;
  }
  size_t next_line = 0;
  int line_no = 0;
  // Empty lines before the record are skipped.
  std::string line;
  while (next_line < lines.size()) {
    line = lines[next_line++];
    ++line_no;
    if (line != "\n") break;
    line.clear();
  }
  // line is cleared after each skipped blank, so it ends up empty or "\n" only when no line held
  // anything else.
  if (line.empty() || line == "\n") return Error("EOF");  // nothing but empty lines
  const int record_line = line_no;

  auto parse_error = [&](int at_line, size_t column, std::string_view what) {
    std::string msg;
    if (at_line != record_line) msg = "record on line " + std::to_string(record_line) + "; ";
    msg += "parse error on line " + std::to_string(at_line) + ", column " + std::to_string(column) +
           ": " + std::string(what);
    return Error(msg);
  };
  constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
  constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

  std::string_view rest = line;
  // 1-based byte column within the current line, advanced with each consumed prefix of rest.
  size_t col = 1;
  int pos_line = line_no;
  while (true) {
    // An unquoted field runs to the next comma. A quote inside it is an error at its own column:
    // in x,a"b the second field starts at column 3 and its quote is at offset 1, giving column 4.
    if (rest.empty() || rest[0] != '"') {
      const size_t comma = rest.find(',');
      std::string_view field = rest.substr(0, comma);
      // Only the record's last field carries the line's "\n", and it is removed here.
      if (comma == std::string_view::npos && !field.empty() && field.back() == '\n') {
        field.remove_suffix(1);
      }
      if (const size_t q = field.find('"'); q != std::string_view::npos) {
        return parse_error(line_no, col + q, kBareQuote);
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }
    // Quoted field, possibly continuing on the following lines.
    std::string field;
    rest.remove_prefix(1);
    col += 1;
    while (true) {
      const size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        col += q + 1;
        // A doubled quote inside quotes stands for one quote, and scanning of the same field goes
        // on.
        if (!rest.empty() && rest[0] == '"') {
          field += '"';
          rest.remove_prefix(1);
          col += 1;
        } else if (!rest.empty() && rest[0] == ',') {
          rest.remove_prefix(1);
          col += 1;
          fields.push_back(std::move(field));
          break;
        } else if (rest.empty() || rest == "\n") {
          fields.push_back(std::move(field));
          return fields;
        } else {
          // col is one past the closing quote, so col - 1 names the quote itself: in "a"b that is
          // column 3.
          return parse_error(line_no, col - 1, kQuote);
        }
      } else if (!rest.empty()) {
        field.append(rest);
        col += rest.size();
        if (next_line >= lines.size()) {
          rest = {};
          continue;
        }
        line = lines[next_line++];
        ++line_no;
        pos_line = line_no;
        rest = line;
        col = 1;
      } else {
        return parse_error(pos_line, col, kQuote);
      }
    }
  }
  return fields;
}

}  // namespace fl::cmdline
