// Wall-clock times as the gateway writes them.
#pragma once

#include <chrono>
#include <string>

namespace fl::sim {

// The current UTC time plus `ahead`, as "2024-05-01T10:00:00Z".
std::string NowRfc3339(std::chrono::seconds ahead = std::chrono::seconds(0));

}  // namespace fl::sim
