/*
 * Reads signed 64-bit integer text the way Go's strconv.ParseInt with base 0 does. ParseInt64
 * strips the sign, ParseUint picks the base from the prefix and accumulates digits with overflow
 * checks, and only when underscores were seen does UnderscoreOk check their placement on the whole
 * text. ParseInt64 then fits the unsigned magnitude into the signed range.
 */
#include "base/integer.h"

#include <limits>

namespace fl {
namespace {

constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// Setting bit 0x20 lower-cases an ASCII letter; other bytes change too, so results are only
// compared against letters.
char Lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOk(std::string_view s) {
  // saw holds the last class seen: '^' start, '0' digit or prefix, '_' underscore, '!' anything
  // else; an underscore is accepted only right after '0'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned part, with base detection.
IntStatus ParseUint(std::string_view s, Underscores allowed, uint64_t& n) {
  n = 0;
  if (s.empty()) return IntStatus::kSyntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  // With at least two more bytes, a b, o or x after the 0 picks that base; otherwise the 0 means
  // octal, so "0x" alone reads x as a digit and fails as syntax.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above cutoff would overflow when multiplied by base; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = kMaxUint64 / base + 1;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_' && allowed == Underscores::kAllowed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return IntStatus::kSyntax;
    }
    if (d >= base) return IntStatus::kSyntax;
    if (n >= cutoff) {
      n = kMaxUint64;
      return IntStatus::kRange;
    }
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) {
      n = kMaxUint64;
      return IntStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return IntStatus::kSyntax;
  return IntStatus::kOk;
}

}  // namespace

IntStatus ParseInt64(std::string_view s, Underscores underscores, int64_t* out) {
  if (s.empty()) return IntStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  // On kRange, un is the uint64 maximum, so the check below still reports kRange.
  if (const IntStatus st = ParseUint(s, underscores, un); st == IntStatus::kSyntax) return st;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) return IntStatus::kRange;
  // Negating 2^63 as int64 would overflow, so that magnitude maps straight to the minimum.
  if (neg) {
    *out = un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(un);
  } else {
    *out = static_cast<int64_t>(un);
  }
  return IntStatus::kOk;
}

}  // namespace fl
