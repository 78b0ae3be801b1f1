#include "json/decode.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <variant>

#include "json/scanner.h"
#include "json/words.h"

namespace fl::json {

namespace {

struct RawTarget {
  std::string* out;
};

using Target = std::variant<std::string*, int64_t*, bool*, std::map<std::string, std::string>*,
                            RawTarget, std::unique_ptr<Fields>>;

}  // namespace

struct Fields::Field {
  std::string key;
  Target target;
};

Fields::Fields(std::string type_name) : type_name_(std::move(type_name)) {}
Fields::Fields(Fields&&) noexcept = default;
Fields& Fields::operator=(Fields&&) noexcept = default;
Fields::~Fields() = default;

Fields& Fields::String(std::string_view key, std::string* out) {
  fields_.push_back(Field{std::string(key), out});
  return *this;
}
Fields& Fields::Int64(std::string_view key, int64_t* out) {
  fields_.push_back(Field{std::string(key), out});
  return *this;
}
Fields& Fields::Bool(std::string_view key, bool* out) {
  fields_.push_back(Field{std::string(key), out});
  return *this;
}
Fields& Fields::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  fields_.push_back(Field{std::string(key), out});
  return *this;
}
Fields& Fields::Raw(std::string_view key, std::string* out) {
  fields_.push_back(Field{std::string(key), RawTarget{out}});
  return *this;
}
Fields& Fields::Object(std::string_view key, Fields nested) {
  fields_.push_back(Field{std::string(key), std::make_unique<Fields>(std::move(nested))});
  return *this;
}

namespace {

struct NullSink {
  void Punct(char) {}
  void String(const char*, const char*) {}
  void Scalar(const char*, const char*) {}
};

// Decodes the rune at p (p < end) as Go's utf8.DecodeRune; invalid bytes
// give U+FFFD with length 1.
uint32_t DecodeRune(const unsigned char* p, const unsigned char* end, size_t* len) {
  const DecodedRune d = fl::DecodeRune(p, end);
  *len = d.width;
  return d.rune;
}

// Go's EqualFold for a key against an ASCII field name: ASCII letters fold,
// and the only other runes folding onto ASCII are U+212A (K) and U+017F (s).
bool EqualFoldAscii(std::string_view key, std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* const end = p + key.size();
  size_t i = 0;
  while (p < end) {
    if (i == name.size()) return false;
    auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    uint32_t want = lower(static_cast<unsigned char>(name[i++]));
    uint32_t r;
    if (*p < 0x80) {
      r = *p++;
    } else {
      size_t len;
      r = DecodeRune(p, end, &len);
      p += len;
      if (r == 0x212A) r = 'k';
      if (r == 0x017F) r = 's';
    }
    if (lower(r) != want) return false;
  }
  return i == name.size();
}

// A short, printable excerpt of input for error texts.
std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 40;
  if (s.size() <= kMax) return std::string(s);
  size_t n = kMax;
  // Do not cut inside a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// Walks valid JSON text (checked beforehand) and fills the destinations.
class Decoder {
 public:
  explicit Decoder(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  Status Top(const Fields& f) {
    SkipWs();
    if (*p_ == 'n') return Status::Ok();
    if (*p_ != '{') {
      return Error("json: cannot unmarshal " + std::string(KindName()) + " into Go value of type " +
                   f.type_name());
    }
    return ObjectInto(f);
  }

 private:
  void SkipWs() {
    while (p_ < end_ && detail::kTables.whitespace[*p_]) ++p_;
  }

  const char* KindName() const {
    switch (*p_) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }

  Status TypeError(std::string_view value, std::string_view type) const {
    std::string msg = "json: cannot unmarshal ";
    msg += value;
    msg += " into Go struct field ";
    msg += struct_name_;
    msg += '.';
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) msg += '.';
      msg += path_[i];
    }
    msg += " of type ";
    msg += type;
    return Error(std::move(msg));
  }

  // p_ at an opening brace.
  Status ObjectInto(const Fields& f) {
    // An unnamed nested record is reported under its parent's name.
    std::string saved_struct = struct_name_;
    if (!f.type_name().empty()) struct_name_ = f.type_name();
    ++p_;
    SkipWs();
    Status result;
    if (*p_ == '}') {
      ++p_;
    } else {
      std::string key;
      for (;;) {
        ReadString(key);
        SkipWs();
        ++p_;  // ':'
        SkipWs();
        const Fields::Field* field = Find(f, key);
        if (field == nullptr) {
          SkipValue();
        } else {
          path_.push_back(field->key);
          Status s = Value(*field);
          path_.pop_back();
          if (!s.ok()) {
            result = std::move(s);
            break;
          }
        }
        SkipWs();
        if (*p_++ == '}') break;  // else ','
        SkipWs();
      }
    }
    struct_name_ = std::move(saved_struct);
    return result;
  }

  static const Fields::Field* Find(const Fields& f, std::string_view key) {
    for (const auto& field : f.fields()) {
      if (field.key == key) return &field;
    }
    for (const auto& field : f.fields()) {
      if (EqualFoldAscii(key, field.key)) return &field;
    }
    return nullptr;
  }

  Status Value(const Fields::Field& field) {
    return std::visit([&](const auto& target) { return Store(target); }, field.target);
  }

  Status Store(std::string* out) {
    if (*p_ == '"') {
      ReadString(*out);
      return Status::Ok();
    }
    return NullOr("string");
  }

  Status Store(int64_t* out) {
    if (*p_ == '-' || detail::kTables.digit[*p_]) {
      const auto* b = p_;
      SkipScalar();
      const char* first = reinterpret_cast<const char*>(b);
      const char* last = reinterpret_cast<const char*>(p_);
      int64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) {
        return TypeError("number " + Excerpt(std::string_view(first, last - first)), "int64");
      }
      *out = v;
      return Status::Ok();
    }
    return NullOr("int64");
  }

  Status Store(bool* out) {
    if (*p_ == 't' || *p_ == 'f') {
      *out = *p_ == 't';
      SkipScalar();
      return Status::Ok();
    }
    return NullOr("bool");
  }

  Status Store(std::map<std::string, std::string>* out) {
    if (*p_ == 'n') {
      SkipScalar();
      out->clear();  // null resets a map, as in Go
      return Status::Ok();
    }
    if (*p_ != '{') return TypeError(KindName(), "map[string]string");
    ++p_;
    SkipWs();
    if (*p_ == '}') {
      ++p_;
      return Status::Ok();
    }
    std::string key;
    for (;;) {
      ReadString(key);
      SkipWs();
      ++p_;  // ':'
      SkipWs();
      std::string& slot = (*out)[key];
      if (*p_ == '"') {
        ReadString(slot);
      } else if (*p_ == 'n') {
        slot.clear();  // Go stores the zero value
        SkipScalar();
      } else {
        path_.push_back(Excerpt(key));
        Status s = TypeError(KindName(), "string");
        path_.pop_back();
        return s;
      }
      SkipWs();
      if (*p_++ == '}') return Status::Ok();
      SkipWs();
    }
  }

  Status Store(const RawTarget& raw) {
    const auto* b = p_;
    SkipValue();
    raw.out->assign(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(p_));
    return Status::Ok();
  }

  Status Store(const std::unique_ptr<Fields>& nested) {
    if (*p_ == '{') return ObjectInto(*nested);
    return NullOr(nested->type_name().empty() ? "object" : nested->type_name());
  }

  // A null leaves the field as it is; anything else is of the wrong kind.
  Status NullOr(std::string_view type) {
    if (*p_ == 'n') {
      SkipScalar();
      return Status::Ok();
    }
    return TypeError(KindName(), type);
  }

  void SkipScalar() {
    while (p_ < end_ && !detail::kTables.whitespace[*p_] && *p_ != ',' && *p_ != '}' &&
           *p_ != ']') {
      ++p_;
    }
  }

  // p_ at the opening quote; leaves p_ past the closing quote.
  void SkipString() {
    ++p_;
    for (;;) {
      p_ = detail::SkipWords(p_, end_, [](uint64_t v) {
        return detail::AnyEqual(v, '"') | detail::AnyEqual(v, '\\');
      });
      while (*p_ != '"' && *p_ != '\\') ++p_;
      if (*p_ == '"') {
        ++p_;
        return;
      }
      p_ += 2;
    }
  }

  void SkipValue() {
    if (*p_ == '"') return SkipString();
    if (*p_ != '{' && *p_ != '[') return SkipScalar();
    size_t depth = 0;
    do {
      const unsigned char c = *p_;
      if (c == '"') {
        SkipString();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++p_;
    } while (depth > 0);
  }

  static uint32_t Hex4(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = p[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else {
        v |= c - 'A' + 10;
      }
    }
    return v;
  }

  // Stores `r` as UTF-8 at w; returns the end of what was written.
  static char* PutRune(char* w, uint32_t r) {
    if (r < 0x80) {
      *w++ = static_cast<char>(r);
    } else if (r < 0x800) {
      *w++ = static_cast<char>(0xC0 | (r >> 6));
      *w++ = static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (r >> 12));
      *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (r >> 18));
      *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (r & 0x3F));
    }
    return w;
  }

  // Resolves the string token at p_ into `out` (replacing its content), as
  // Go's unquote does.
  void ReadString(std::string& out) {
    ++p_;
    // The text is written in place; room is checked once per plain run,
    // for the run and the at most four bytes that an escape or a UTF-8
    // sequence after it adds. Plain runs are copied a word at a time where
    // both sides have the room: runs are short in escape-heavy text, and a
    // call per run costs more.
    constexpr size_t kMargin = 4;
    // Whatever the string holds already is room (zero-filled by resize, so
    // only a bounded part of a large buffer).
    out.resize(std::min(out.capacity(), size_t{256}));
    char* w = out.data();
    char* limit = w + out.size();
    auto room = [&](size_t n) {
      if (static_cast<size_t>(limit - w) >= n) return;
      const size_t at = static_cast<size_t>(w - out.data());
      out.resize(std::max({out.size() * 2, at + n, size_t{64}}));
      w = out.data() + at;
      limit = out.data() + out.size();
    };
    auto copy_run = [&](const unsigned char* from, const unsigned char* to) {
      for (; to - from >= 8; from += 8, w += 8) std::memcpy(w, from, 8);
      if (from == to) return;
      if (limit - w >= 8 && end_ - from >= 8) {
        std::memcpy(w, from, 8);
      } else {
        std::memcpy(w, from, static_cast<size_t>(to - from));
      }
      w += to - from;
    };
    const unsigned char* q = p_;
    for (;;) {
      const unsigned char* run = q;
      q = detail::SkipWords(q, end_, [](uint64_t v) {
        return detail::AnyHigh(v) | detail::AnyEqual(v, '"') | detail::AnyEqual(v, '\\');
      });
      while (*q < 0x80 && *q != '"' && *q != '\\') ++q;
      room(static_cast<size_t>(q - run) + (*q == '"' ? 0 : kMargin));
      copy_run(run, q);
      if (*q == '"') {
        ++q;
        break;
      }
      if (*q >= 0x80) {
        const size_t n = detail::Utf8SequenceLength(q, end_);
        if (n == 0) {
          std::memcpy(w, "\xEF\xBF\xBD", 3);  // NOLINT(bugprone-not-null-terminated-result): bytes
          w += 3;
          ++q;
        } else {
          std::memcpy(w, q, n);
          w += n;
          q += n;
        }
        continue;
      }
      // A backslash escape.
      const unsigned char e = q[1];
      q += 2;
      switch (e) {
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          uint32_t r = Hex4(q);
          q += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate followed by a low one makes a pair; the
            // escape after a lone one is read on its own.
            if (r < 0xDC00 && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
              const uint32_t r2 = Hex4(q + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                q += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          }
          w = PutRune(w, r);
          break;
        }
        default:  // '"', '\\', '/'
          *w++ = static_cast<char>(e);
          break;
      }
    }
    p_ = q;
    out.resize(static_cast<size_t>(w - out.data()));
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  std::vector<std::string> path_;  // JSON keys from the top record down
  std::string struct_name_;        // the innermost record being filled
};

}  // namespace

Status DecodeObject(std::string_view text, const Fields& fields) {
  NullSink sink;
  size_t value_end = 0;
  detail::ScanError err;
  if (!detail::Scan(text, sink, &value_end, &err)) return Error(detail::ScanErrorMessage(err));
  return Decoder(text).Top(fields);
}

Status DecodeCheckedObject(std::string_view text, const Fields& fields) {
  return Decoder(text).Top(fields);
}

}  // namespace fl::json
