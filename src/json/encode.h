// Writing compact JSON exactly as Go's encoding/json writes it, which is what
// the gateway sees: strings with HTML-safe escaping and one \ufffd per byte of
// invalid UTF-8, integers in plain decimal, raw values compacted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fl::json {

// Appends `s` as a quoted JSON string: `"` and `\` backslashed; \b \f \n \r
// \t; other bytes below 0x20 as \u00xx; <, >, & as \u003c \u003e \u0026;
// U+2028/U+2029 as \u2028/\u2029; every byte outside a well-formed UTF-8
// sequence as \ufffd; everything else (0x7F included) raw.
void AppendString(std::string& out, std::string_view s);

// The same, with every control character escaped: also DEL (U+007F) and the
// C1 controls (U+0080 to U+009F) become \u00xx. For text meant for readers
// other than the gateway.
void AppendTextString(std::string& out, std::string_view s);

// Appends `v` in plain decimal.
void AppendInt64(std::string& out, int64_t v);

// Appends the one JSON value in `json` with the whitespace between tokens
// removed and <, >, &, U+2028, U+2029 escaped inside strings; other bytes are
// copied as they are. Fails (appending nothing) when `json` is not valid.
Status AppendCompactHTMLEscaped(std::string& out, std::string_view json);

// The same, returning the compacted text.
Result<std::string> CompactHTMLEscaped(std::string_view json);

// Writes one JSON object member by member into a caller's buffer:
//   ObjectWriter w(out);
//   w.String("type", t).Int64("status", 200);
//   w.Close();
// Members appear in the order of the calls.
class ObjectWriter {
 public:
  // Starts the object ("{") at the end of `out`.
  explicit ObjectWriter(std::string& out);

  // A string member.
  ObjectWriter& String(std::string_view key, std::string_view value);
  // A string member, left out when `value` is empty.
  ObjectWriter& StringOmitEmpty(std::string_view key, std::string_view value);
  // An integer member.
  ObjectWriter& Int64(std::string_view key, int64_t value);
  // A boolean member.
  ObjectWriter& Bool(std::string_view key, bool value);
  // An object of string members, keys in byte order.
  ObjectWriter& StringMap(std::string_view key, const std::map<std::string, std::string>& value);
  // The same, left out when the map has no entries.
  ObjectWriter& StringMapOmitEmpty(std::string_view key,
                                   const std::map<std::string, std::string>& value);
  // A raw JSON value, compacted and HTML-escaped; left out when `json` is
  // empty. Fails (writing nothing) when `json` is not one valid value.
  Status RawOmitEmpty(std::string_view key, std::string_view json);
  // A raw JSON value that is known to be compact and HTML-escaped already
  // (this package's own output), copied as it is; left out when empty.
  ObjectWriter& EncodedOmitEmpty(std::string_view key, std::string_view json);

  // Ends the object ("}").
  void Close();

 private:
  void Key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

}  // namespace fl::json
