// An environment for tests: only the variables given are set.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/env.h"

namespace fl::test {

inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace fl::test
