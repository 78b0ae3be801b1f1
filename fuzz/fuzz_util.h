// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fl::fuzz {

// Reports a broken property with the values involved and stops the run, so
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!a.empty()) std::fprintf(stderr, "  a: [%.*s]\n", static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  b: [%.*s]\n", static_cast<int>(b.size()), b.data());
  std::abort();
}

#define FL_FUZZ_CHECK(cond, ...)                                     \
  do {                                                               \
    if (!(cond)) ::fl::fuzz::Fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
inline bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    p += n;
  }
  return true;
}

// Splits `s` at every occurrence of `sep` (not empty).
template <typename Out>
void Split(std::string_view s, std::string_view sep, Out& out) {
  for (;;) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return;
    s.remove_prefix(i + sep.size());
  }
}

template <typename Out>
void Split(std::string_view s, char sep, Out& out) {
  Split(s, std::string_view(&sep, 1), out);
}

}  // namespace fl::fuzz
