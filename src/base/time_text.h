// Points in time as text.
#pragma once

#include <chrono>
#include <string>

namespace fl {

// UTC in RFC 3339 with milliseconds: "2026-12-15T10:50:27.412Z".
std::string FormatUtcMillis(std::chrono::system_clock::time_point t);

// UTC in RFC 3339 to the second: "2026-12-15T10:50:27Z".
std::string FormatUtcSeconds(std::chrono::system_clock::time_point t);

// The local wall-clock time with milliseconds: "10:50:27.412".
std::string FormatLocalClockMillis(std::chrono::system_clock::time_point t);

}  // namespace fl
