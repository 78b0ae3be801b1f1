// Option values as typed on a command line or set in the environment:
// integers, booleans, durations and comma-separated lists. Parsing never
// crashes; what parses prints back into text that parses to the same value.
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "cmdline/values.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace cli = fl::cmdline;

// Plain decimal without underscores or a leading zero: std::from_chars must
// agree exactly, range included.
bool IsPlainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckInt(std::string_view in) {
  auto v = cli::ParseInt(in);
  if (v.ok()) {
    auto back = cli::ParseInt(std::to_string(*v));
    FL_FUZZ_CHECK(back.ok() && *back == *v, in);
  } else {
    FL_FUZZ_CHECK(v.error().message().starts_with("strconv.ParseInt: parsing "),
                  v.error().message());
  }
  if (IsPlainDecimal(in)) {
    std::string_view digits = in[0] == '+' ? in.substr(1) : in;
    int64_t ref = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ref);
    FL_FUZZ_CHECK(end == digits.data() + digits.size(), in);
    if (ec == std::errc()) {
      FL_FUZZ_CHECK(v.ok() && *v == ref, in);
    } else {
      FL_FUZZ_CHECK(!v.ok() && v.error().message().ends_with(": value out of range"), in);
    }
  }
}

void CheckBool(std::string_view in) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  std::optional<bool> want;
  for (auto t : kTrue) {
    if (in == t) want = true;
  }
  for (auto f : kFalse) {
    if (in == f) want = false;
  }
  auto v = cli::ParseBool(in);
  FL_FUZZ_CHECK(v.ok() == want.has_value(), in);
  if (v.ok()) FL_FUZZ_CHECK(*v == *want, in);
}

void CheckDuration(std::string_view in) {
  auto d = cli::ParseDuration(in);
  if (!d.ok()) {
    FL_FUZZ_CHECK(d.error().message().starts_with("time: "), d.error().message());
    return;
  }
  const std::string text = fl::FormatDuration(*d);
  auto back = cli::ParseDuration(text);
  FL_FUZZ_CHECK(back.ok(), in, text);
  FL_FUZZ_CHECK(*back == *d, in, text);
}

void CheckCsv(std::string_view in) {
  auto fields = cli::ParseCsvRecord(in);
  if (!fields.ok()) {
    FL_FUZZ_CHECK(!fields.error().message().empty());
    return;
  }
  // Quoted, every field reads back as it was, except that the reader turns
  // "\r\n" inside quotes into "\n".
  std::string encoded;
  for (const std::string& f : *fields) {
    if (f.find('\r') != std::string::npos) return;
    if (!encoded.empty() || &f != &fields->front()) encoded += ',';
    encoded += '"';
    for (char c : f) {
      if (c == '"') encoded += '"';
      encoded += c;
    }
    encoded += '"';
  }
  auto back = cli::ParseCsvRecord(encoded);
  FL_FUZZ_CHECK(back.ok(), in, encoded);
  FL_FUZZ_CHECK(*back == *fields, in, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fl::fuzz::AsText(data, size);
  CheckInt(in);
  CheckBool(in);
  CheckDuration(in);
  CheckCsv(in);
  return 0;
}
