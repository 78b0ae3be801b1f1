/*
 * Formats a system-clock time point as text. SplitMillis floors it to whole milliseconds and
 * separates the seconds from the millisecond remainder. The seconds then go through gmtime_r or
 * localtime_r into calendar fields, and fmt pads each field to a fixed width.
 */
#include "base/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace fl {
namespace {

struct Split {
  std::time_t seconds;
  int millis;
};

Split SplitMillis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  int rest = static_cast<int>(ms % 1000);
  // Integer division truncates toward zero, so times before the epoch need a borrow: -1 ms gives s
  // 0 and rest -1, which is corrected to s -1 and rest 999.
  if (rest < 0) {
    rest += 1000;
    --s;
  }
  return {s, rest};
}

}  // namespace

std::string FormatUtcMillis(std::chrono::system_clock::time_point t) {
  const Split p = SplitMillis(t);
  std::tm tm{};
  gmtime_r(&p.seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, p.millis);
}

std::string FormatUtcSeconds(std::chrono::system_clock::time_point t) {
  const Split p = SplitMillis(t);
  std::tm tm{};
  gmtime_r(&p.seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLocalClockMillis(std::chrono::system_clock::time_point t) {
  const Split p = SplitMillis(t);
  std::tm tm{};
  localtime_r(&p.seconds, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, p.millis);
}

}  // namespace fl
