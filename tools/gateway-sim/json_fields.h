// Lenient field access on JSON objects from tests and tools: a missing key or
// a value of another kind reads as empty rather than failing.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/headers.h"

namespace fl::sim {

// The string at `key`; empty when absent or not a string.
std::string Str(const boost::json::object& o, std::string_view key);
// The number at `key` as an integer (fractions cut); `def` when absent or
// not a number.
int64_t Int(const boost::json::object& o, std::string_view key, int64_t def = 0);
// Whether `key` holds the literal true.
bool True(const boost::json::object& o, std::string_view key);
// The string-valued entries of the object at `key`; others are skipped.
HeaderMap StrMap(const boost::json::object& o, std::string_view key);
// A header map as a JSON object.
boost::json::object MapJson(const HeaderMap& m);

}  // namespace fl::sim
