// Durations in the short text form used in messages: "2s", "200ms",
// "1.5s", "1m30s", "1h0m0s" (the units h, m, s, ms, µs and ns, the largest
// ones that fit, with trailing zeros of a fraction dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fl {

// Formats `d` as described above; zero prints "0s".
inline std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof buf;
  const bool neg = d.count() < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());

  // Writes the `prec` low decimal digits of v as a fraction (without
  // trailing zeros, without the point when all are zero); returns v / 10^prec.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };

  constexpr uint64_t kSecond = 1'000'000'000;
  buf[--w] = 's';
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // µ in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    integer(frac(u, prec));
  } else {
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace fl
