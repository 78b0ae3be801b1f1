// A session's figures as the console shows them before the farewell
// (listen --summary), key-value lines aligned like the announcement:
//   Deliveries:    5
//   Answered:      3 (2xx: 1, 3xx: 0, 4xx: 1, 5xx: 1)
//   Failed:        1 (CONNECTION_REFUSED: 1)
//   Duration:      p50 3ms, p95 12ms, max 12ms
// Every band is listed, "other" only when a status fell outside 200 to
// 599; only the failure codes that occurred are listed; "-" stands for the
// durations of a session in which no forward finished.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "session/summary.h"

namespace fl::session {

// [key, value] of each line, in order.
std::vector<std::pair<std::string, std::string>> SummaryLines(const Summary& summary);

}  // namespace fl::session
