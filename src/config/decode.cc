/*
 * Builds a Config from the defaults, a parsed YAML map and an optional environment lookup.
 * DecodeRecord folds the file's keys without regard to case, picks each field's value from the
 * environment or the file, and passes it to the Decoder method for that field's type. Decoder
 * converts weakly between scalar kinds and lists. It does not stop at a bad value: it stores one
 * message per key, and Failure joins them into a single Error. DecodeRecord returns the config
 * only when no message was stored.
 */
#include "config/decode.h"

#include "base/integer.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace fl::config {

using yaml::Value;

namespace {

// Maps a value's kind to the name shown in error texts. The trailing return covers a kind value
// outside the enumerators, which the switch does not handle.
const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
  }
  return "unknown";
}

// Example: key "redact_headers", want "[]string" and a map value give 'redact_headers' expected
// type '[]string', got unconvertible type 'map'.
std::string Unconvertible(const std::string& key, const char* want, const Value& v) {
  return "'" + key + "' expected type '" + want + "', got unconvertible type '" + KindName(v.kind) +
         "'";
}

// The shortest decimal form that reads back as the same number.
std::string FloatText(double d) {
  // NaN and the infinities have no fixed-notation form, so they get fixed words. Finite values
  // never use exponent form: 0.1 gives "0.1", and 1e21 is written out in all its digits.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, ptr);
}

class Decoder {
 public:
  // Converts any scalar kind to text: ints in decimal, floats through FloatText, booleans as "1"
  // or "0". A list or map records an error and leaves *out untouched.
  void Text(const std::string& key, const Value& v, std::string* out) {
    switch (v.kind) {
      case Value::Kind::kText:
        *out = v.text;
        return;
      case Value::Kind::kInt:
        *out = std::to_string(v.int_value);
        return;
      case Value::Kind::kFloat:
        *out = FloatText(v.float_value);
        return;
      case Value::Kind::kBool:
        *out = v.bool_value ? "1" : "0";
        return;
      case Value::Kind::kNull:
        out->clear();
        return;  // only inside lists
      default:
        errors_.push_back(Unconvertible(key, "string", v));
    }
  }

  void Int(const std::string& key, const Value& v, int64_t* out) {
    switch (v.kind) {
      case Value::Kind::kInt:
        *out = v.int_value;
        return;
      case Value::Kind::kBool:
        *out = v.bool_value ? 1 : 0;
        return;
      // Empty text counts as zero rather than a syntax error. Each parse failure records both the
      // key and the offending text.
      case Value::Kind::kText: {
        if (v.text.empty()) {
          *out = 0;
          return;
        }
        int64_t parsed = 0;
        switch (ParseInt64(v.text, Underscores::kRefused, &parsed)) {
          case IntStatus::kOk:
            *out = parsed;
            return;
          case IntStatus::kSyntax:
            errors_.push_back(
                ParseFailure(key, "int", "strconv.ParseInt", v.text, "invalid syntax"));
            return;
          case IntStatus::kRange:
            errors_.push_back(
                ParseFailure(key, "int", "strconv.ParseInt", v.text, "value out of range"));
            return;
        }
        return;
      }
      case Value::Kind::kFloat: {
        // Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. The bounds below are exactly
        // -2^63 and 2^63 as doubles, and the upper one is excluded because 2^63 does not fit in
        // int64_t.
        double t = std::trunc(v.float_value);
        // Outside the 64-bit range (or NaN) there is no integer to give.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
          errors_.push_back("cannot convert '" + key + "' to int: " + FloatText(v.float_value) +
                            " is out of range");
          return;
        }
        *out = static_cast<int64_t>(t);
        return;
      }
      default:
        errors_.push_back(Unconvertible(key, "int64", v));
    }
  }

  void Bool(const std::string& key, const Value& v, bool* out) {
    switch (v.kind) {
      case Value::Kind::kBool:
        *out = v.bool_value;
        return;
      case Value::Kind::kInt:
        *out = v.int_value != 0;
        return;
      case Value::Kind::kFloat:
        *out = v.float_value != 0;
        return;
      case Value::Kind::kText: {
        // Text must equal one of these spellings exactly, so "yes", "on" or " true" fail with
        // invalid syntax. Empty text gives false.
        static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
        if (v.text.empty()) {
          *out = false;
          return;
        }
        for (const char* w : kTrue) {
          if (v.text == w) {
            *out = true;
            return;
          }
        }
        for (const char* w : kFalse) {
          if (v.text == w) {
            *out = false;
            return;
          }
        }
        errors_.push_back(ParseFailure(key, "bool", "strconv.ParseBool", v.text, "invalid syntax"));
        return;
      }
      default:
        errors_.push_back(Unconvertible(key, "bool", v));
    }
  }

  // Accepts either a list, whose items are converted as text under indexed keys such as
  // "redact_headers[2]", or a single text split on commas.
  void TextList(const std::string& key, const Value& v, std::vector<std::string>* out) {
    switch (v.kind) {
      case Value::Kind::kList: {
        std::vector<std::string> items(v.list.size());
        size_t before = errors_.size();
        for (size_t i = 0; i < v.list.size(); ++i) {
          Text(key + "[" + std::to_string(i) + "]", v.list[i], &items[i]);
        }
        // Only a fully converted list replaces *out. A bad item therefore leaves the previous
        // value (the default) in place, while its error is kept.
        if (errors_.size() == before) *out = std::move(items);
        return;
      }
      case Value::Kind::kText: {
        // The split keeps blanks and empty pieces: "a, b" gives "a" and " b", "a,,b" gives three
        // items, and "a," ends with an empty one. Empty text yields an empty list, which clears
        // the default.
        out->clear();
        if (v.text.empty()) return;
        size_t start = 0;
        while (true) {
          size_t comma = v.text.find(',', start);
          // When no comma is left, comma - start is huge and substr clamps it, so the piece is the
          // rest of the text.
          out->push_back(v.text.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        return;
      }
      default:
        errors_.push_back(Unconvertible(key, "[]string", v));
    }
  }

  // The decoder's failure, naming every key that could not be converted.
  std::optional<Error> Failure() const {
    // Two bad keys, for example, give "2 error(s) decoding:", a blank line, then one "* ..." line
    // per error in the order the fields were decoded.
    if (errors_.empty()) return std::nullopt;
    std::string msg = std::to_string(errors_.size()) + " error(s) decoding:\n";
    for (const auto& e : errors_) msg += "\n* " + e;
    return Error(msg);
  }

 private:
  // `func` names the Go function ("strconv.ParseInt") on purpose: these
  // texts are the wording users and their scripts know and match on.
  static std::string ParseFailure(const std::string& key, const char* type, const char* func,
                                  const std::string& text, const char* why) {
    return "cannot parse '" + key + "' as " + type + ": " + func + ": parsing \"" + text +
           "\": " + why;
  }

  // One message per failed conversion, in call order. The list is never cleared, so one Decoder
  // serves one decode.
  std::vector<std::string> errors_;
};

}  // namespace

// An empty variable counts as unset, so a variable exported as empty does not override the file.
std::optional<std::string> NonEmptyEnv(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Result<Config> DecodeRecord(const Value& doc, const EnvLookup* env) {
  Config config = DefaultConfig();
  // Keys match without regard to case; of several spellings of one key the
  // last in the file counts, as a later line overrides an earlier one.
  std::vector<std::pair<std::string, const Value*>> file;
  // An entry keeps the position of the first spelling while its pointer moves to the last. For
  // example, "Token" then "token" leave one entry "token" pointing at the second value. The
  // pointers refer into doc, which outlives this call.
  for (const auto& [key, value] : doc.map) {
    std::string lower = AsciiLower(key);
    auto it =
        std::find_if(file.begin(), file.end(), [&](const auto& e) { return e.first == lower; });
    if (it != file.end()) {
      it->second = &value;
    } else {
      file.emplace_back(std::move(lower), &value);
    }
  }
  // Environment (set and non-empty) over the file (present and non-null);
  // a key in neither keeps its default.
  auto source = [&](const std::string& key, const char* env_name) -> std::optional<Value> {
    // Environment text is wrapped as a text value and goes through the same weak conversion as
    // file text. FERNLOOP_PORT=8080 is parsed as an int, and a non-numeric value is reported under
    // the key "default_port".
    if (env != nullptr && env_name != nullptr) {
      if (auto v = NonEmptyEnv(*env, env_name)) return Value::Text(*v);
    }
    auto it = std::find_if(file.begin(), file.end(), [&](const auto& e) { return e.first == key; });
    // An explicit null in the file counts as absent, so the default stays. The lookup keys are
    // written in lower case to match the folded file keys.
    if (it != file.end() && it->second->kind != Value::Kind::kNull) return *it->second;
    return std::nullopt;
  };

  // Every field is tried even after a failure, so the final error names all bad keys. Fields given
  // a null variable name come from the file only.
  Decoder d;
  if (auto v = source("endpoint", "FERNLOOP_ENDPOINT")) d.Text("endpoint", *v, &config.endpoint);
  if (auto v = source("token", "FERNLOOP_TOKEN")) d.Text("token", *v, &config.token);
  if (auto v = source("project_id", "FERNLOOP_PROJECT_ID"))
    d.Text("project_id", *v, &config.project_id);
  if (auto v = source("default_port", "FERNLOOP_PORT"))
    d.Int("default_port", *v, &config.default_port);
  if (auto v = source("default_host", nullptr)) d.Text("default_host", *v, &config.default_host);
  if (auto v = source("log_level", "FERNLOOP_LOG_LEVEL"))
    d.Text("log_level", *v, &config.log_level);
  if (auto v = source("request_timeout_ms", nullptr)) {
    d.Int("request_timeout_ms", *v, &config.request_timeout_ms);
  }
  if (auto v = source("auto_reconnect", nullptr))
    d.Bool("auto_reconnect", *v, &config.auto_reconnect);
  if (auto v = source("redact_headers", nullptr)) {
    d.TextList("redact_headers", *v, &config.redact_headers);
  }
  // On failure the partly written config is dropped rather than returned.
  if (auto failure = d.Failure()) return *failure;
  return config;
}

}  // namespace fl::config
