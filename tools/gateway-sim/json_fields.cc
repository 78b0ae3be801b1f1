/*
 * Reads typed fields from Boost.JSON objects, giving an empty value or the default instead of an
 * error when a key is missing or has another kind. It also converts HeaderMap to and from JSON
 * objects.
 */
#include "json_fields.h"

namespace fl::sim {

namespace json = boost::json;

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (const json::string* s = it->value().if_string()) return std::string(*s);
  return {};
}

int64_t Int(const json::object& o, std::string_view key, int64_t def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (auto p = it->value().if_int64()) return *p;
  // Unsigned and floating values are converted to int64_t. A double is truncated toward zero, so
  // 2.9 gives 2 and -2.9 gives -2.
  if (auto p = it->value().if_uint64()) return int64_t(*p);
  if (auto p = it->value().if_double()) return int64_t(*p);
  return def;
}

bool True(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // Only a JSON boolean true counts: the string "true" or the number 1 gives false.
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

HeaderMap StrMap(const json::object& o, std::string_view key) {
  HeaderMap m;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return m;
  for (const auto& kv : it->value().get_object()) {
    // Entries whose values are not strings are dropped silently. A later duplicate key overwrites
    // an earlier one in the map.
    if (const json::string* s = kv.value().if_string()) m[std::string(kv.key())] = *s;
  }
  return m;
}

json::object MapJson(const HeaderMap& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace fl::sim
