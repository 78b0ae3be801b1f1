// The record from its sources: the file's parsed map and the bound
// environment variables over the built-in defaults, converted weakly into
// the record's field types.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "config/yaml.h"

namespace fl::config {

// The variable's value when it is set and not empty.
std::optional<std::string> NonEmptyEnv(const EnvLookup& env, const std::string& name);

// The defaults with, per key, the bound environment variable (set and not
// empty) over the file's entry (present and not null). Keys of the file
// match without regard to case, the last spelling counting; unknown keys
// are ignored. `env` null: the file alone over the defaults. A value that
// cannot be converted fails with the decoder's error naming every such key.
Result<Config> DecodeRecord(const yaml::Value& file, const EnvLookup* env);

}  // namespace fl::config
