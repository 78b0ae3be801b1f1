// The configuration file read with libfyaml, into the same tree as the
// program's own reader: the reference of the differential fuzz target.
#pragma once

#include <string>

#include "base/error.h"
#include "config/yaml.h"

namespace fl::fuzz {

// Reads a configuration file into the tree that config::yaml::ParseDocument
// gives, with libfyaml's parser underneath (errors read the same way).
Result<config::yaml::Value> ParseWithLibfyaml(const std::string& text);

}  // namespace fl::fuzz
