// The ENVIRONMENT and FILES sections shared by every page: where the
// configuration file lives, its keys with their defaults, and the
// environment variables that override them.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace fl::manpages {

// An environment variable that overrides one configuration key.
struct EnvOverride {
  std::string_view variable;  // e.g. "FERNLOOP_PORT"
  std::string_view key;       // the key in config.yaml it overrides
};

// The variables the configuration store reads, in the order shown.
std::span<const EnvOverride> ConfigOverrides();

// The two sections, in roff: the variables, then the file with the defaults
// it is created with (taken from the configuration module itself).
std::string ConfigSections();

}  // namespace fl::manpages
