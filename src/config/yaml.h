// The YAML of the configuration file: a generic value tree, a strict reader
// (yaml_read.cc) and our own writer, which fixes the file's exact layout and
// quotes every text so that it reads back as the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fl::config::yaml {

// One parsed value. Plain scalars are resolved to null, bool, int or float;
// quoted and block scalars are always text.
struct Value {
  enum class Kind { kNull, kText, kInt, kFloat, kBool, kList, kMap };

  // Defined out of line: clang cannot check an aggregate that holds
  // pairs of itself while the type is still incomplete.
  Value();

  Kind kind = Kind::kNull;
  std::string text;
  int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;  // in file order

  static Value Null() { return Value{}; }
  static Value Text(std::string s);
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value Bool(bool v);
  static Value List(std::vector<Value> items);
  static Value Map(std::vector<std::pair<std::string, Value>> entries);
};

// Parses a file that holds one document, a map; no document at all (empty,
// or only comments) is an empty map. Anything that is not well-formed YAML
// 1.2 fails, as do a second document, duplicate keys, keys that are not
// scalars, characters YAML does not allow and bytes that are not UTF-8.
// Errors read "yaml: error at line L, column C: what".
Result<Value> ParseDocument(const std::string& text);

// "yaml: error at line L, column C: what", the form of every reading error.
Error ErrorAt(int line, int column, std::string_view what);

// Whether CheckCharacters takes a carriage return that no line feed follows.
enum class LoneCarriageReturn { kAllowed, kRefused };

// The first character of `text` that may not stand raw in a YAML stream,
// with its line and column: C0 controls but tab, line feed and carriage
// return; DEL; C1 controls but NEL; a byte order mark past the start;
// U+FFFE and U+FFFF (inside double quotes they are written as escapes), and
// bytes that are not UTF-8 (a YAML stream is Unicode text).
std::optional<Error> CheckCharacters(std::string_view text, LoneCarriageReturn lone_cr);

// How a plain scalar reads back (null, bool, int, float or text); an int is
// read by ParseInt64 without underscores.
Value ResolvePlain(const std::string& s);

// Whether a scalar text is written plain, quoted, or as a literal block.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };
Style ChooseStyle(const std::string& s);

// The natural key order of map writing (digit runs by value; see .cc).
bool NaturalLess(const std::string& a, const std::string& b);

// Writes a map as a block document, entries in the given order; nested maps
// are written in the same order as given. Every line ends with "\n".
std::string WriteDocument(const Value& map);

// Sorts the keys of the map and of every nested map in natural order.
void SortKeys(Value& value);

}  // namespace fl::config::yaml
