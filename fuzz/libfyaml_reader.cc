// The configuration file's reader as the program once had it: libfyaml's
// event parser, which follows the YAML 1.2 grammar closely (it passes the
// YAML test suite), and on top of it the rules of one configuration file:
// one document, a map at the top, scalar keys without duplicates, printable
// Unicode text only. Kept as the reference that the fuzzer holds the
// program's own reader to.
#include "fuzz/libfyaml_reader.h"

#include <libfyaml.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/yaml.h"

namespace fl::fuzz {

namespace {

using config::yaml::CheckCharacters;
using config::yaml::ErrorAt;
using config::yaml::LoneCarriageReturn;
using config::yaml::ResolvePlain;
using config::yaml::Value;

// Far more than a configuration file holds. A few lines of aliases to
// aliases can name a billion nodes; such a file is refused.
constexpr size_t kMaxNodes = 100000;

// The 1-based line of the first directive, for the error about a directive
// without a document start marker.
int FirstDirectiveLine(std::string_view text) {
  int line = 1;
  size_t start = 0;
  while (start < text.size()) {
    if (text[start] == '%') return line;
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    ++line;
  }
  return 1;
}

// The value of a single-quoted scalar from its source text (with or without
// its quotes): two quotes stand for one, and line breaks fold as YAML folds
// them (one break between text is a space, each further empty line a line
// feed; blanks around the breaks go). libfyaml 0.7 reads two escaped quotes
// in a row wrongly, so such scalars are decoded here.
std::string SingleQuotedValue(std::string_view raw) {
  std::string_view body = raw;
  if (body.size() >= 2 && body.front() == '\'' && body.back() == '\'') {
    body = body.substr(1, body.size() - 2);
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string folded;
  int empty_lines = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    }
    if (i + 1 < lines.size()) {
      while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    }
    if (i > 0 && i + 1 < lines.size() && line.empty()) {
      ++empty_lines;
      continue;
    }
    if (i > 0) folded.append(empty_lines > 0 ? std::string(empty_lines, '\n') : " ");
    empty_lines = 0;
    folded.append(line);
  }
  std::string out;
  out.reserve(folded.size());
  for (size_t i = 0; i < folded.size(); ++i) {
    out += folded[i];
    if (folded[i] == '\'' && i + 1 < folded.size() && folded[i + 1] == '\'') ++i;
  }
  return out;
}

std::string TokenText(fy_token* token) {
  size_t len = 0;
  const char* text = token != nullptr ? fy_token_get_text(token, &len) : nullptr;
  return text != nullptr ? std::string(text, len) : std::string();
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// One parser event, freed with its parser.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  Event(Event&& other) noexcept
      : parser_(other.parser_), event_(std::exchange(other.event_, nullptr)) {}
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  }
  fy_event* operator->() const { return event_; }
  fy_event_type type() const { return event_->type; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

void DiscardOutput(fy_diag*, void*, const char*, size_t) {}

// A value that an anchor named, and its source text when it is a scalar
// (map keys are the source text of their scalar).
struct Anchored {
  Value value;
  std::optional<std::string> raw;
};

size_t CountNodes(const Value& v) {
  size_t n = 1;
  for (const auto& item : v.list) n += CountNodes(item);
  for (const auto& entry : v.map) n += CountNodes(entry.second);
  return n;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = DiscardOutput;
    dcfg.colorize = false;
    diag_.reset(fy_diag_create(&dcfg));
    if (diag_) fy_diag_set_collect_errors(diag_.get(), true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    cfg.diag = diag_.get();
    parser_.reset(fy_parser_create(&cfg));
    if (parser_) fy_parser_set_string(parser_.get(), text_.data(), text_.size());
  }

  Result<Value> Document() {
    if (!diag_ || !parser_) return Error("yaml: cannot create a parser");
    auto stream = Next();
    if (!stream) return Failure();
    auto start = Next();
    if (!start) return Failure();
    if (start->type() == FYET_STREAM_END) return Value::Map({});  // nothing but comments
    fy_document_state* state = (*start)->document_start.document_state;
    if ((*start)->document_start.implicit &&
        (fy_document_state_version_explicit(state) || fy_document_state_tags_explicit(state))) {
      return ErrorAt(FirstDirectiveLine(text_), 1,
                     "a directive must be followed by a document start marker (---)");
    }
    auto first = Next();
    if (!first) return Failure();
    const auto [root_line, root_column] = line_column_;
    Value root;
    if (!Node(std::move(*first), &root, nullptr)) return Failure();
    auto end = Next();
    if (!end) return Failure();
    auto after = Next();
    if (!after) return Failure();
    if (after->type() != FYET_STREAM_END) {
      return ErrorAt(line_column_.first, line_column_.second,
                     "more than one document (a configuration file holds one)");
    }
    if (root.kind == Value::Kind::kNull) return Value::Map({});
    if (root.kind != Value::Kind::kMap) {
      return ErrorAt(root_line, root_column, "the document is not a map");
    }
    return root;
  }

 private:
  // The next event; nullopt when the parser failed (see Failure()).
  std::optional<Event> Next() {
    fy_event* e = fy_parser_parse(parser_.get());
    if (e == nullptr) return std::nullopt;
    if (const fy_mark* m = fy_event_start_mark(e)) line_column_ = {m->line + 1, m->column + 1};
    return Event(parser_.get(), e);
  }

  // The first error the parser collected, or the one this reader set.
  Error Failure() {
    if (error_) return *error_;
    void* iter = nullptr;
    if (const fy_diag_error* e = fy_diag_errors_iterate(diag_.get(), &iter)) {
      return ErrorAt(e->line, e->column, e->msg != nullptr ? e->msg : "malformed YAML");
    }
    return ErrorAt(line_column_.first, line_column_.second, "malformed YAML");
  }

  bool Fail(std::string_view what) {
    if (!error_) error_ = ErrorAt(line_column_.first, line_column_.second, what);
    return false;
  }

  bool Counted(size_t n) {
    nodes_ += n;
    return nodes_ <= kMaxNodes || Fail("too many nodes once aliases are expanded");
  }

  Value Scalar(fy_token* value, fy_token* tag) const {
    std::string text = TokenText(value);
    if (fy_token_scalar_style(value) == FYSS_SINGLE_QUOTED) {
      // The token's marks do not always include the quotes, so the scalar
      // is found from its opening quote (an opening quote never follows a
      // quote) up to the quote that closes it.
      const fy_mark* start = fy_token_start_mark(value);
      if (start != nullptr && start->input_pos <= text_.size()) {
        size_t open = start->input_pos;
        if (open > 0 && text_[open - 1] == '\'') --open;
        size_t close = open + 1;
        while (close < text_.size()) {
          if (text_[close] == '\'' && close + 1 < text_.size() && text_[close + 1] == '\'') {
            close += 2;
          } else if (text_[close] == '\'') {
            break;
          } else {
            ++close;
          }
        }
        if (open < text_.size() && text_[open] == '\'' && close < text_.size()) {
          text = SingleQuotedValue(text_.substr(open, close + 1 - open));
        }
      }
    }
    if (tag != nullptr) {
      // "!" (non-specific) and !!str keep the text; the other core tags
      // resolve it as a plain scalar would be; unknown tags keep the text.
      const std::string name = TokenText(tag);
      if (name == "!" || name == "tag:yaml.org,2002:str") return Value::Text(std::move(text));
      if (name.starts_with("tag:yaml.org,2002:")) return ResolvePlain(text);
      return Value::Text(std::move(text));
    }
    if (fy_token_scalar_style(value) == FYSS_PLAIN) return ResolvePlain(text);
    return Value::Text(std::move(text));
  }

  // Builds the node that starts with `ev` into `out`; `raw`, when given,
  // receives a scalar's source text (nullopt for collections).
  bool Node(Event ev, Value* out, std::optional<std::string>* raw) {
    if (!Counted(1)) return false;
    fy_token* anchor = nullptr;
    std::optional<std::string> source;
    switch (ev.type()) {
      case FYET_SCALAR:
        anchor = ev->scalar.anchor;
        *out = Scalar(ev->scalar.value, ev->scalar.tag);
        // A quoted key is its decoded text (libfyaml's own text of a
        // single-quoted one can be wrong, see Scalar).
        source = out->kind == Value::Kind::kText ? out->text : TokenText(ev->scalar.value);
        if (ev->scalar.tag == nullptr && out->kind == Value::Kind::kNull) source = "";
        break;
      case FYET_ALIAS: {
        const std::string name = TokenText(ev->alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return Fail("unknown anchor \"" + name + "\"");
        if (!Counted(CountNodes(it->second.value))) return false;
        *out = it->second.value;
        source = it->second.raw;
        break;
      }
      case FYET_SEQUENCE_START:
        anchor = ev->sequence_start.anchor;
        *out = Value::List({});
        while (true) {
          auto item = Next();
          if (!item) return false;
          if (item->type() == FYET_SEQUENCE_END) break;
          Value v;
          if (!Node(std::move(*item), &v, nullptr)) return false;
          out->list.push_back(std::move(v));
        }
        break;
      case FYET_MAPPING_START:
        anchor = ev->mapping_start.anchor;
        *out = Value::Map({});
        if (!Entries(out)) return false;
        break;
      default:
        return Fail("unexpected event");
    }
    if (anchor != nullptr) anchors_[TokenText(anchor)] = Anchored{*out, source};
    if (raw != nullptr) *raw = std::move(source);
    return true;
  }

  // The entries of a map, up to its end.
  bool Entries(Value* map) {
    std::set<std::string> seen;
    while (true) {
      auto key_ev = Next();
      if (!key_ev) return false;
      if (key_ev->type() == FYET_MAPPING_END) return true;
      const auto [line, column] = line_column_;
      Value key;
      std::optional<std::string> raw;
      if (!Node(std::move(*key_ev), &key, &raw)) return false;
      if (!raw) {
        error_ = ErrorAt(line, column, "a map key must be a scalar");
        return false;
      }
      // One value per key: a second entry would silently override the
      // first, which is the kind of edit mistake this reader reports.
      if (!seen.insert(*raw).second) {
        error_ = ErrorAt(line, column, "duplicate key \"" + *raw + "\"");
        return false;
      }
      auto value_ev = Next();
      if (!value_ev) return false;
      Value value;
      if (!Node(std::move(*value_ev), &value, nullptr)) return false;
      map->map.emplace_back(std::move(*raw), std::move(value));
    }
  }

  std::string_view text_;
  std::unique_ptr<fy_diag, DiagDeleter> diag_;
  std::unique_ptr<fy_parser, ParserDeleter> parser_;
  std::pair<int, int> line_column_{1, 1};  // of the latest event with a position
  std::optional<Error> error_;
  std::map<std::string, Anchored> anchors_;
  size_t nodes_ = 0;
};

}  // namespace

Result<Value> ParseWithLibfyaml(const std::string& text) {
  // Carriage returns are libfyaml's to read.
  if (auto bad = CheckCharacters(text, LoneCarriageReturn::kAllowed)) return *bad;
  return Reader(text).Document();
}

}  // namespace fl::fuzz
