// Word-at-a-time byte tests for the string loops of the scanner, encoder
// and decoder: eight bytes are checked with a few integer operations, and
// only a word that holds a byte of interest is looked at byte by byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace fl::json::detail {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t Load8(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Nonzero when a byte of `v` is 0x80 or above.
inline uint64_t AnyHigh(uint64_t v) {
  return v & kHighs;
}

// Nonzero when a byte of `v` is below `n` (n at most 0x80).
inline uint64_t AnyBelow(uint64_t v, unsigned char n) {
  return (v - kOnes * n) & ~v & kHighs;
}

// Nonzero when a byte of `v` equals `b`.
inline uint64_t AnyEqual(uint64_t v, unsigned char b) {
  return AnyBelow(v ^ (kOnes * b), 1);
}

// Advances `p` word by word to the first byte that `stop` flags, while a
// whole word is left before `end`; the caller finishes byte by byte. The
// tests above flag their lowest matching byte exactly (a false flag can
// only sit above a true one), so the count of trailing zero bits finds it.
template <typename Stop>
inline const unsigned char* SkipWords(const unsigned char* p, const unsigned char* end, Stop stop) {
  static_assert(std::endian::native == std::endian::little, "byte order of Load8");
  while (end - p >= 8) {
    if (const uint64_t m = stop(Load8(p)); m != 0) return p + (std::countr_zero(m) >> 3);
    p += 8;
  }
  return p;
}

}  // namespace fl::json::detail
