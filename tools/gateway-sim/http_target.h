// Pieces of an HTTP request target ("/path?query") as the routes need them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl::sim {

// The path of a target: everything before the first '?'.
std::string PathOf(std::string_view target);
// The non-empty segments of a path: "/api/cli/x" gives api, cli, x.
std::vector<std::string> Split(std::string_view path);
// The value of `key` in the query of `target`, taken literally (the program
// does not percent-encode the token); "" for a key without '='.
std::optional<std::string> QueryParam(std::string_view target, std::string_view key);

}  // namespace fl::sim
