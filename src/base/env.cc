/*
 * Wraps getenv as an EnvLookup, copying each set value and returning nullopt otherwise.
 */
#include "base/env.h"

#include <cstdlib>

namespace fl {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace fl
