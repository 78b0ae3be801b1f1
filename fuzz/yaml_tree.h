// Equality of two YAML trees, shared by the fuzz targets of the
// configuration file.
#pragma once

#include <cmath>
#include <cstddef>

#include "config/yaml.h"

namespace fl::fuzz {

// Whether two trees hold the same values in the same order; NaN equals NaN.
inline bool SameTree(const config::yaml::Value& a, const config::yaml::Value& b) {
  using Value = config::yaml::Value;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kText:
      return a.text == b.text;
    case Value::Kind::kInt:
      return a.int_value == b.int_value;
    case Value::Kind::kFloat:
      return (std::isnan(a.float_value) && std::isnan(b.float_value)) ||
             a.float_value == b.float_value;
    case Value::Kind::kBool:
      return a.bool_value == b.bool_value;
    case Value::Kind::kList:
      if (a.list.size() != b.list.size()) return false;
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (!SameTree(a.list[i], b.list[i])) return false;
      }
      return true;
    case Value::Kind::kMap:
      if (a.map.size() != b.map.size()) return false;
      for (size_t i = 0; i < a.map.size(); ++i) {
        if (a.map[i].first != b.map[i].first || !SameTree(a.map[i].second, b.map[i].second)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace fl::fuzz
