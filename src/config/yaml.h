// The YAML subset of the configuration file: a generic value tree read with
// yaml-cpp, and our own writer, which fixes the file's exact layout and
// quotes every text so that it reads back as the same text.
#pragma once

#include <cstdint>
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

// Parses one document. An empty document is an empty map; a document that
// is not a map fails. Errors carry yaml-cpp's message.
Result<Value> ParseDocument(const std::string& text);

// Integer text with an optional sign; the base follows the prefix: "0x"/"0X"
// hexadecimal, "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary.
enum class IntParse { kOk, kSyntax, kRange };
IntParse ParseInteger(std::string_view s, int64_t* out);

// How a plain scalar reads back (null, bool, int, float or text).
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
