// Option value syntax: integers, booleans, durations and comma-separated
// lists, read and reported the way Go tools (strconv, time, encoding/csv)
// do, plus the matching duration formatter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace fl::cmdline {

// A signed 64-bit integer: optional sign, then decimal, or 0x/0o/0b or a
// leading 0 (octal) prefix; single underscores may separate digits.
// Errors read `strconv.ParseInt: parsing "abc": invalid syntax` or
// `... value out of range`.
Result<int64_t> ParseInt(std::string_view s);

// 1 t T TRUE true True / 0 f F FALSE false False. Errors read
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);

// A signed sequence of decimal numbers with units (ns us µs μs ms s m h),
// e.g. "1m30s", "1.5h", "-2s", or "0" alone. Errors read like
// `time: invalid duration "xyz"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest readable form: "0s", "300ms", "1.5s", "1m30s", "2h0m0s".
using fl::FormatDuration;

// One CSV record: commas separate fields, double quotes protect commas and
// line breaks ("" inside quotes is one quote). An empty text is an empty
// list. Errors read like `parse error on line 1, column 2: bare " in
// non-quoted-field`.
Result<std::vector<std::string>> ParseCsvRecord(std::string_view s);

}  // namespace fl::cmdline
