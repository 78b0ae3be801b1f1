// Reading environment variables through a seam that tests can replace.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace fl {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

}  // namespace fl
