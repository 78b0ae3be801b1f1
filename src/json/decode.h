// Decoding JSON objects into plain records, with the rules of Go's
// encoding/json that the gateway relies on:
//  - the text must be one valid JSON value (syntax is checked first);
//  - a top-level null leaves the record untouched; any other non-object fails;
//  - keys match field names exactly, else case-insensitively (Unicode simple
//    folding, so "TYPE" fills `type`); unknown keys are ignored;
//  - a later duplicate key wins; a later object for a map or nested record
//    is merged into what the earlier one filled;
//  - null for a field leaves it unchanged (a map field is cleared);
//  - a value of the wrong kind fails the whole decode (a string field given a
//    number, a map value that is not a string, an Int64 field given 1.5, 1e3
//    or a number out of range);
//  - strings have their escapes resolved; invalid UTF-8 bytes and unpaired
//    surrogate escapes become U+FFFD;
//  - a Raw field keeps the exact text of any JSON value, null included.
//
// Usage:
//   json::Fields f("RelayRequest");
//   f.String("type", &m.type).Raw("payload", &m.payload).Int64("timeout_ms", &m.timeout_ms);
//   Status s = json::DecodeObject(text, f);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fl::json {

// The field table of one record: JSON key -> destination. The destinations
// are borrowed and must outlive every DecodeObject call that uses the table.
class Fields {
 public:
  // `type_name` names the record in error texts ("RelayRequest").
  explicit Fields(std::string type_name = {});
  Fields(Fields&&) noexcept;
  Fields& operator=(Fields&&) noexcept;
  ~Fields();

  // A JSON string.
  Fields& String(std::string_view key, std::string* out);
  // A JSON number that is a whole decimal integer within the int64 range.
  Fields& Int64(std::string_view key, int64_t* out);
  // A JSON true or false.
  Fields& Bool(std::string_view key, bool* out);
  // A JSON object whose values are all strings.
  Fields& StringMap(std::string_view key, std::map<std::string, std::string>* out);
  // Any JSON value, kept as its exact text ("null" for null).
  Fields& Raw(std::string_view key, std::string* out);
  // A nested record described by its own table.
  Fields& Object(std::string_view key, Fields nested);

  // One table entry; defined in decode.cc.
  struct Field;

  const std::string& type_name() const { return type_name_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::string type_name_;
  std::vector<Field> fields_;
};

// Decodes one JSON value into the record that `fields` describes. On failure
// the destinations may be partly filled.
Status DecodeObject(std::string_view text, const Fields& fields);

// The same for a text that a DecodeObject call has already found to be one
// valid JSON value (a Raw member of it): the check is not repeated. The text
// must not be empty.
Status DecodeCheckedObject(std::string_view text, const Fields& fields);

}  // namespace fl::json
