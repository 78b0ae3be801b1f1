/*
 * Formats the current UTC time, shifted by a given number of seconds, as RFC 3339 text ending in
 * Z.
 */
#include "clock_text.h"

#include <ctime>

namespace fl::sim {

std::string NowRfc3339(std::chrono::seconds ahead) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace fl::sim
