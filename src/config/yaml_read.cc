// The strict reader of the configuration file. It reads the YAML that the
// writer produces and that a person edits by hand: maps nested by
// indentation, sequences, plain, quoted and literal scalars, comments, flow
// collections, a %YAML directive and the document markers. The rest of YAML
// (anchors, aliases, tags, explicit keys, folded scalars, more documents) is
// refused with its line and column, so a file is never read as something
// other than what it says.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/yaml.h"

namespace fl::config::yaml {

Error ErrorAt(int line, int column, std::string_view what) {
  return Error("yaml: error at line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": " + std::string(what));
}

std::optional<Error> CheckCharacters(std::string_view text, LoneCarriageReturn lone_cr) {
  int line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    const auto [cp, n] = DecodeRune(text.substr(i));
    if (cp == kRuneError && n == 1) return ErrorAt(line, column, "invalid UTF-8");
    const bool bad = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F ||
                     (cp >= 0x80 && cp <= 0x9F && cp != 0x85) || (cp == 0xFEFF && i != 0) ||
                     cp == 0xFFFE || cp == 0xFFFF;
    if (bad) {
      char what[64];
      std::snprintf(what, sizeof what, "character U+%04X is not allowed",
                    static_cast<unsigned>(cp));
      return ErrorAt(line, column, what);
    }
    if (lone_cr == LoneCarriageReturn::kRefused && cp == '\r' &&
        (i + 1 >= text.size() || text[i + 1] != '\n')) {
      return ErrorAt(line, column, "a carriage return must be followed by a line feed");
    }
    if (cp == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += n;
  }
  return std::nullopt;
}

namespace {

// Deeper than any configuration; bounds the reader's recursion.
constexpr int kMaxDepth = 100;
// YAML's limit for a key written without "?".
constexpr size_t kMaxKeyLength = 1024;

// The text with each CR LF as LF (checked above: no other CR is left).
std::string WithLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsFlowIndicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

struct Mark {
  int line = 1;
  int column = 1;
};

// A node as read, with what a map key needs of it.
struct Node {
  enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kFlow };
  Value value;
  std::string text;  // a scalar's text before resolution
  Mark mark;         // where the node starts
  Style style = Style::kPlain;
  bool multi_line = false;
};

const char* StyleName(Node::Style style, const Value& value) {
  switch (style) {
    case Node::Style::kSingleQuoted:
      return "single-quoted scalar";
    case Node::Style::kDoubleQuoted:
      return "double-quoted scalar";
    case Node::Style::kFlow:
      return value.kind == Value::Kind::kList ? "flow sequence" : "flow mapping";
    case Node::Style::kPlain:
      break;
  }
  return "plain scalar";
}

class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  Result<Value> Document() {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = Pos{3, 1, 3};
    if (!Prologue()) return *error_;
    Value root;
    Mark root_mark;
    const Pos before = pos_;
    if (SkipToContent()) {
      SkipSpaces();
      root_mark = Here();
    }
    pos_ = before;
    if (!BlockNodeBelow(-1, false, 0, &root)) return *error_;
    if (!Epilogue(root.kind == Value::Kind::kMap)) return *error_;
    if (root.kind == Value::Kind::kNull) return Value::Map({});
    if (root.kind != Value::Kind::kMap) {
      return ErrorAt(root_mark.line, root_mark.column, "the document is not a map");
    }
    return root;
  }

 private:
  // The cursor: an offset, its line and where that line starts.
  struct Pos {
    size_t i = 0;
    int line = 1;
    size_t line_start = 0;
  };

  // ---- the cursor

  bool AtEnd() const { return pos_.i >= s_.size(); }
  // The character k ahead, or NUL past the end (the text holds no NUL).
  char Peek(size_t k = 0) const { return pos_.i + k < s_.size() ? s_[pos_.i + k] : '\0'; }
  bool BreakOrEndAt(size_t k) const { return Peek(k) == '\n' || pos_.i + k >= s_.size(); }
  bool SpaceOrEndAt(size_t k) const { return IsBlank(Peek(k)) || BreakOrEndAt(k); }
  void Advance() {
    if (s_[pos_.i] == '\n') {
      ++pos_.line;
      pos_.line_start = pos_.i + 1;
    }
    ++pos_.i;
  }
  // Past one whole UTF-8 character (the text is known to be UTF-8).
  void AdvanceChar() { pos_.i += DecodeRune(std::string_view(s_).substr(pos_.i)).width; }
  void SkipBlanks() {
    while (IsBlank(Peek())) Advance();
  }
  void SkipSpaces() {
    while (Peek() == ' ') Advance();
  }
  void SkipToLineEnd() {
    while (!BreakOrEndAt(0)) Advance();
  }
  bool PrecededByBlank() const { return pos_.i == pos_.line_start || IsBlank(s_[pos_.i - 1]); }
  int Column() const {
    return static_cast<int>(
               RuneCount(std::string_view(s_).substr(pos_.line_start, pos_.i - pos_.line_start))) +
           1;
  }
  Mark Here() const { return Mark{pos_.line, Column()}; }

  bool Fail(Mark at, std::string_view what) {
    if (!error_) error_ = ErrorAt(at.line, at.column, what);
    return false;
  }
  bool Fail(std::string_view what) { return Fail(Here(), what); }

  // Whether the line of the cursor starts with "---" or "..." as a marker.
  bool AtLineMarker() const {
    const std::string_view rest = std::string_view(s_).substr(pos_.line_start);
    return (rest.starts_with("---") || rest.starts_with("...")) &&
           (rest.size() == 3 || IsBlank(rest[3]) || rest[3] == '\n');
  }

  // Whether the cursor, at the start of a line, stands on such a marker.
  bool AtDocumentMarker() const { return pos_.i == pos_.line_start && AtLineMarker(); }

  // From the start of a line (or the end of a line's content), past blank
  // and comment-only lines to the start of the next line with content.
  // False at the end of the text, and on an error. Inside a collection
  // indented by `indent`, a blank line may not have a tab within that
  // indentation: YAML readers disagree about such lines.
  bool SkipToContent(int indent = 0) {
    while (true) {
      const Pos line = pos_;
      SkipSpaces();
      if (Peek() == '\t' && line.i == line.line_start &&
          pos_.i - line.i < static_cast<size_t>(indent)) {
        return Fail("tab character may not be used as indentation");
      }
      SkipBlanks();
      if (Peek() == '#' && PrecededByBlank()) SkipToLineEnd();
      if (AtEnd()) return false;
      if (Peek() == '\n') {
        Advance();
        continue;
      }
      // Content: back to the start of its line when we were there.
      if (line.i == line.line_start) pos_ = line;
      return true;
    }
  }

  // At the start of a line with content: its indentation in spaces, the
  // cursor after them. A tab there is refused: it has no width in YAML.
  bool Indent(int* indent) {
    const size_t start = pos_.i;
    SkipSpaces();
    *indent = static_cast<int>(pos_.i - start);
    if (Peek() == '\t') return Fail("tab character may not be used as indentation");
    return true;
  }

  // The rest of a line after a node: blanks, a comment, the line end.
  bool FinishLine(const Node& node) {
    const size_t start = pos_.i;
    SkipBlanks();
    if (AtEnd()) return true;
    if (Peek() == '\n') {
      Advance();
      return true;
    }
    const std::string what = StyleName(node.style, node.value);
    if (Peek() == '#') {
      if (pos_.i == start) return Fail("invalid comment without whitespace after " + what);
      SkipToLineEnd();
      if (!AtEnd()) Advance();
      return true;
    }
    if (Peek() == ']') return Fail("flow sequence with invalid extra closing bracket");
    if (Peek() == '}') return Fail("flow mapping with invalid extra closing bracket");
    return Fail("invalid trailing content after " + what);
  }

  // ---- the document around the root node

  // Comments, a %YAML directive and the "---" that must then follow.
  bool Prologue() {
    std::optional<Mark> directive;
    while (SkipToContent() && Peek() == '%') {
      const Mark mark = Here();
      const std::string_view rest = std::string_view(s_).substr(pos_.i);
      if (rest.rfind("%YAML", 0) != 0 || !IsBlank(rest.size() > 5 ? rest[5] : '\0')) {
        return Fail("only the %YAML directive is allowed");
      }
      if (directive) return Fail("duplicate %YAML directive");
      directive = mark;
      for (int k = 0; k < 5; ++k) Advance();
      SkipBlanks();
      const std::string_view version = std::string_view(s_).substr(pos_.i, 3);
      // YAML 1.1 reads more characters as line breaks, for one.
      if (version != "1.2" || !SpaceOrEndAt(3)) {
        return Fail("unsupported YAML version (1.2 is read)");
      }
      for (int k = 0; k < 3; ++k) Advance();
      if (!EndOfMarkerLine("invalid content after the %YAML directive")) return false;
    }
    if (!AtEnd() && AtDocumentMarker() && Peek() == '-') {
      for (int k = 0; k < 3; ++k) Advance();
      return EndOfMarkerLine("content on the document start line (---) is not supported");
    }
    if (directive) {
      return Fail(*directive, "a directive must be followed by a document start marker (---)");
    }
    return true;
  }

  // After a marker or directive: blanks, an optional comment, the line end.
  bool EndOfMarkerLine(std::string_view what) {
    SkipBlanks();
    if (Peek() == '#' && PrecededByBlank()) SkipToLineEnd();
    if (!BreakOrEndAt(0)) return Fail(what);
    if (!AtEnd()) Advance();
    return true;
  }

  // After the root node: comments, and at most a "..." that ends the
  // document.
  bool Epilogue(bool root_is_map) {
    if (!SkipToContent()) return true;
    int indent = 0;
    if (!Indent(&indent)) return false;
    const Mark mark = Here();
    if (!AtDocumentMarker()) {
      return Fail(root_is_map ? "invalid indentation in mapping"
                              : "content after the document's top node");
    }
    if (Peek() == '-') return Fail(mark, "more than one document (a configuration file holds one)");
    for (int k = 0; k < 3; ++k) Advance();
    if (!EndOfMarkerLine("invalid content after document end marker")) return false;
    if (SkipToContent()) {
      return Fail(mark, "more than one document (a configuration file holds one)");
    }
    return true;
  }

  // ---- block nodes

  // The node after "key:" or "-" (the cursor just past the indicator): on
  // the same line, or on the lines below. `n` is the indentation of the
  // collection that holds it.
  bool NodeAfterIndicator(int n, bool in_sequence, int depth, Value* out) {
    int tabs = 0;
    while (IsBlank(Peek())) {
      tabs += Peek() == '\t' ? 1 : 0;
      Advance();
    }
    const bool tab = tabs > 0;
    if (BreakOrEndAt(0) || Peek() == '#') {
      SkipToLineEnd();
      if (!AtEnd()) Advance();
      return BlockNodeBelow(n, in_sequence, depth, out);
    }
    // After a dash, YAML readers disagree about more than one tab, and
    // about a block scalar, "?" or ":" after a tab (the last two could
    // start a map).
    if (in_sequence && tab && (Peek() == '|' || Peek() == '?' || Peek() == ':' || tabs > 1)) {
      return Fail("tab character may not be used as indentation");
    }
    if (Peek() == '|') return Literal(n, out);
    const bool compact = in_sequence && !tab;
    if (Peek() == '-' && SpaceOrEndAt(1)) {
      if (!compact) {
        return Fail(in_sequence ? "tab character may not be used as indentation"
                                : "block sequence entries are not allowed here");
      }
      return BlockSequence(Column() - 1, false, depth + 1, out);
    }
    Node node;
    if (!BlockScalarOrFlow(n, depth, &node)) return false;
    if (KeyColonFollows()) {
      if (node.multi_line && node.style == Node::Style::kPlain) {
        return Fail(node.mark, "invalid multiline plain key");
      }
      if (!in_sequence) return Fail("mapping values are not allowed here");
      if (tab) return Fail(node.mark, "tab character may not be used as indentation");
      // Read before the move: the order of evaluating arguments is unspecified.
      const int m = node.mark.column - 1;
      return BlockMap(m, std::move(node), depth + 1, out);
    }
    *out = std::move(node.value);
    return FinishLine(node);
  }

  // A node that starts on a line below its key or dash (the cursor at the
  // start of a line), or nothing (null) when the next content belongs to an
  // outer collection. A sequence may stand at its key's own indentation.
  bool BlockNodeBelow(int n, bool in_sequence, int depth, Value* out) {
    *out = Value::Null();
    if (!SkipToContent(n)) return !error_;
    const Pos line = pos_;
    int m = 0;
    if (!Indent(&m)) return false;
    if (AtDocumentMarker()) {
      pos_ = line;
      return true;
    }
    const bool dash = Peek() == '-' && SpaceOrEndAt(1);
    if (m > n) {
      if (dash) return BlockSequence(m, false, depth + 1, out);
      Node node;
      if (!BlockScalarOrFlow(n, depth, &node)) return false;
      if (KeyColonFollows()) return BlockMap(m, std::move(node), depth + 1, out);
      *out = std::move(node.value);
      return FinishLine(node);
    }
    if (m == n && dash && !in_sequence) return BlockSequence(m, true, depth + 1, out);
    pos_ = line;
    return true;
  }

  // Whether ":" and a blank (or the line end) follow, after blanks; the
  // cursor is left on the colon when they do.
  bool KeyColonFollows() {
    const Pos before = pos_;
    SkipBlanks();
    if (Peek() == ':' && SpaceOrEndAt(1)) return true;
    pos_ = before;
    return false;
  }

  // The name a key node gives its entry: its text; a plain null is "".
  bool KeyName(const Node& key, std::string* name) {
    if (key.style == Node::Style::kFlow) return Fail(key.mark, "a map key must be a scalar");
    if (key.multi_line) {
      return Fail(key.mark, key.style == Node::Style::kPlain ? "invalid multiline plain key"
                                                             : "a map key must be on one line");
    }
    if (key.text.size() > kMaxKeyLength) {
      return Fail(key.mark, "a map key may not be longer than 1024 characters");
    }
    *name =
        key.style == Node::Style::kPlain && key.value.kind == Value::Kind::kNull ? "" : key.text;
    return true;
  }

  // Where a duplicate key is reported: inside the quotes of a quoted one.
  static Mark KeyMark(const Node& key) {
    Mark mark = key.mark;
    if (key.style == Node::Style::kSingleQuoted || key.style == Node::Style::kDoubleQuoted) {
      ++mark.column;
    }
    return mark;
  }

  // Where a block collection whose entries stand at column m (0-based) goes
  // on after an entry. kEntry: the next line with content is indented by m,
  // the cursor past its indentation and `line` at its start. kEnd: nothing
  // more of the collection follows (the end of the text, a line indented
  // less, a document marker); the cursor is at the start of that line.
  // kFailed: an error is recorded, `deeper` for a line indented more.
  enum class Next { kEntry, kEnd, kFailed };
  Next NextEntry(int m, std::string_view deeper, Pos* line) {
    if (!SkipToContent(m)) return error_ ? Next::kFailed : Next::kEnd;
    *line = pos_;
    int k = 0;
    if (!Indent(&k)) return Next::kFailed;
    if (k < m || AtDocumentMarker()) {
      pos_ = *line;
      return Next::kEnd;
    }
    if (k > m) {
      Fail(deeper);
      return Next::kFailed;
    }
    return Next::kEntry;
  }

  // A block map whose keys stand at column m (0-based); its first key has
  // been read and the cursor is on the colon after it.
  bool BlockMap(int m, Node key, int depth, Value* out) {
    if (depth > kMaxDepth) return Fail(key.mark, "too deeply nested");
    Value map = Value::Map({});
    std::set<std::string> seen;
    while (true) {
      std::string name;
      if (!KeyName(key, &name)) return false;
      // One value per key: a second entry would silently override the
      // first, which is the kind of edit mistake this reader reports.
      if (!seen.insert(name).second) return Fail(KeyMark(key), "duplicate key \"" + name + "\"");
      Advance();  // the colon
      Value value;
      if (!NodeAfterIndicator(m, false, depth, &value)) return false;
      map.map.emplace_back(std::move(name), std::move(value));

      Pos line;
      const Next next_line = NextEntry(m, "invalid indentation in mapping", &line);
      if (next_line == Next::kFailed) return false;
      if (next_line == Next::kEnd) break;
      if (Peek() == '-' && SpaceOrEndAt(1)) return Fail("invalid block sequence entry in mapping");
      Node next;
      if (!BlockScalarOrFlow(m, depth, &next)) return false;
      if (!KeyColonFollows()) {
        if (next.multi_line && next.style == Node::Style::kPlain) {
          return Fail(next.mark, "invalid multiline plain key");
        }
        return Fail(next.mark, "could not find expected ':'");
      }
      key = std::move(next);
    }
    *out = std::move(map);
    return true;
  }

  // A block sequence whose dashes stand at column m (0-based); the cursor
  // is on its first dash. `under_key` when it stands at the indentation of
  // the map that holds it, whose next key then ends it.
  bool BlockSequence(int m, bool under_key, int depth, Value* out) {
    if (depth > kMaxDepth) return Fail("too deeply nested");
    Value list = Value::List({});
    while (true) {
      const Mark dash = Here();
      Advance();
      const Pos after_dash = pos_;
      SkipBlanks();
      const bool nothing_after = BreakOrEndAt(0) || Peek() == '#';
      pos_ = after_dash;
      Value item;
      if (!NodeAfterIndicator(m, true, depth, &item)) return false;
      // YAML readers disagree about an empty entry there.
      if (under_key && nothing_after && item.kind == Value::Kind::kNull) {
        return Fail(dash, "an empty entry of a sequence at its key's indentation (write null)");
      }
      list.list.push_back(std::move(item));

      Pos line;
      const Next next_line = NextEntry(m, "invalid indentation in sequence", &line);
      if (next_line == Next::kFailed) return false;
      if (next_line == Next::kEnd) break;
      if (Peek() == '-' && SpaceOrEndAt(1)) continue;
      if (under_key) {
        pos_ = line;
        break;
      }
      return Fail("invalid scalar at the end of block sequence");
    }
    *out = std::move(list);
    return true;
  }

  // A literal block scalar ("|", the cursor on it) of a node held by a
  // collection at indentation n.
  bool Literal(int n, Value* out) {
    Advance();
    int indicator = 0;
    char chomp = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = Peek();
      if (c >= '1' && c <= '9' && indicator == 0) {
        indicator = c - '0';
      } else if ((c == '-' || c == '+') && chomp == 0) {
        chomp = c;
      } else {
        break;
      }
      Advance();
    }
    if (!SpaceOrEndAt(0)) return Fail("invalid block scalar header");
    SkipBlanks();
    if (Peek() == '#') SkipToLineEnd();
    if (!BreakOrEndAt(0)) return Fail("invalid block scalar header");
    if (!AtEnd()) Advance();

    // Lines that hold only spaces before the first text line may not be
    // deeper than it: they would be text of their own.
    int indent = indicator > 0 ? n + indicator : -1;
    if (indent < 0) {
      size_t i = pos_.i;
      int deepest_empty = 0;
      while (i < s_.size()) {
        size_t spaces = 0;
        while (i + spaces < s_.size() && s_[i + spaces] == ' ') ++spaces;
        if (i + spaces < s_.size() && s_[i + spaces] != '\n') {
          indent = static_cast<int>(spaces);
          break;
        }
        deepest_empty = std::max(deepest_empty, static_cast<int>(spaces));
        i += spaces + 1;
      }
      if (indent > n && deepest_empty > indent) {
        return Fail("a leading empty line of a block scalar is deeper than its text");
      }
      // Without text, what the lines below belong to is where YAML readers
      // differ; the writer never writes that ("" is the empty text).
      if (indent <= n) return Fail("a block scalar without text (\"\" is the empty text)");
    }

    std::string full;           // every line with its line feed
    size_t text_end = 0;        // the end of the last line with text in `full`
    bool has_text = false;      // whether any line has text
    bool last_text_lf = false;  // whether that line ends in a line feed
    while (!AtEnd()) {
      const Pos line = pos_;
      if (indent == 0 && AtDocumentMarker()) break;
      SkipSpaces();
      const int spaces = static_cast<int>(pos_.i - line.i);
      if (spaces < indent && !BreakOrEndAt(0)) {
        if (Peek() == '\t') return Fail("tab character may not be used as indentation");
        // YAML readers disagree about where such a comment belongs.
        if (!has_text && Peek() == '#' && spaces > 0) {
          return Fail(Mark{pos_.line, 1}, "an indented comment after a block scalar without text");
        }
        pos_ = line;  // less indented: the scalar has ended
        break;
      }
      pos_ = line;
      for (int k = 0; k < std::min(spaces, indent); ++k) Advance();
      const size_t start = pos_.i;
      SkipToLineEnd();
      const bool text = pos_.i > start;
      full.append(s_, start, pos_.i - start);
      if (text) {
        has_text = true;
        text_end = full.size();
      }
      // A last line of text without its line feed reads as if it had one
      // (under "+" the text is kept as it stands): an editor may leave the
      // feed out.
      const bool lf = !AtEnd() || (text && chomp != '+');
      if (lf) full += '\n';
      if (!AtEnd()) Advance();
      if (text) last_text_lf = lf;
    }
    std::string value;
    if (chomp == '+') {
      value = std::move(full);
    } else {
      value = full.substr(0, text_end);
      if (chomp == 0 && has_text && last_text_lf) value += '\n';
    }
    *out = Value::Text(std::move(value));
    return true;
  }

  // A scalar or flow collection where a block node may stand, the cursor on
  // its first character.
  bool BlockScalarOrFlow(int n, int depth, Node* out) {
    const char c = Peek();
    if (c == '|') return Fail("a block scalar must start on the line of its key or dash");
    if (c == '-' && SpaceOrEndAt(1)) return Fail("block sequence entries are not allowed here");
    return FlowNodeOrScalar(n, false, depth, out);
  }

  // ---- scalars and flow collections

  // A scalar, or in a flow collection also a nested collection; the
  // cursor on its first character. Continuation lines must be indented
  // deeper than n.
  bool FlowNodeOrScalar(int n, bool flow, int depth, Node* out) {
    const char c = Peek();
    switch (c) {
      case '[':
      case '{':
        return Flow(n, depth, out);
      case '"':
      case '\'':
        return Quoted(n, c == '"', out);
      case '&':
        return Fail("anchors are not supported");
      case '*':
        return Fail("aliases are not supported");
      case '!':
        return Fail("tags are not supported");
      case '|':
        return Fail("block scalars are not allowed in flow collections");
      case '>':
        return Fail("folded block scalars are not supported");
      case '%':
      case '@':
      case '`':
      case ',':
      case ']':
      case '}':
      case '#':
        return Fail(std::string("a plain scalar may not start with '") + c + "'");
      default:
        break;
    }
    if (c == '-' || c == '?' || c == ':') {
      const char next = Peek(1);
      if (SpaceOrEndAt(1) || (flow && IsFlowIndicator(next))) {
        if (c == '?') return Fail("explicit keys are not supported");
        if (c == ':') return Fail("a map key may not be empty");
        return Fail("a plain scalar may not be a lone '-'");
      }
    }
    return Plain(n, flow, out);
  }

  // The rest of one line of a plain scalar, appended to `text`; the cursor
  // is left after its last character, before trailing blanks.
  void PlainLine(bool flow, std::string* text) {
    size_t content_end = pos_.i;
    while (!BreakOrEndAt(0)) {
      const char c = Peek();
      if (IsBlank(c)) {
        Advance();
        continue;
      }
      if (c == '#' && IsBlank(s_[pos_.i - 1])) break;
      if (c == ':' && (SpaceOrEndAt(1) || (flow && IsFlowIndicator(Peek(1))))) break;
      if (flow && IsFlowIndicator(c)) break;
      AdvanceChar();
      text->append(s_, content_end, pos_.i - content_end);
      content_end = pos_.i;
    }
    pos_.i = content_end;
  }

  // From a line break in a flow or plain scalar, past it and the empty
  // lines after it to the next line's content: `breaks` counts the breaks,
  // `spaces` the spaces that indent the last line. A tab after fewer than
  // `indent` spaces fails: YAML readers disagree about one there.
  bool SkipLineBreaks(int indent, int* breaks, int* spaces) {
    while (Peek() == '\n') {
      Advance();
      ++*breaks;
      const size_t start = pos_.i;
      SkipSpaces();
      *spaces = static_cast<int>(pos_.i - start);
      if (Peek() == '\t' && *spaces < indent) {
        return Fail("tab character may not be used as indentation");
      }
      SkipBlanks();
    }
    return true;
  }

  // How `breaks` line breaks between two lines of a scalar fold: one reads
  // as a space, each further one as a line feed.
  static std::string Folding(int breaks) {
    return breaks == 1 ? std::string(" ") : std::string(breaks - 1, '\n');
  }

  bool Plain(int n, bool flow, Node* out) {
    out->mark = Here();
    out->style = Node::Style::kPlain;
    std::string text;
    PlainLine(flow, &text);
    while (true) {
      const Pos end = pos_;
      SkipBlanks();
      if (Peek() != '\n') {
        pos_ = end;
        break;
      }
      int breaks = 0;
      int spaces = 0;
      if (!SkipLineBreaks(n, &breaks, &spaces)) return false;
      const bool continues = !AtEnd() && spaces > n && Peek() != '#' && !AtLineMarker() &&
                             !(flow && (IsFlowIndicator(Peek()) || Peek() == ':'));
      if (!continues) {
        // YAML readers disagree about a ":" that starts the next line.
        if (!flow && out->multi_line && Peek() == ':') {
          return Fail(out->mark, "invalid multiline plain key");
        }
        pos_ = end;
        break;
      }
      if (pos_.i - pos_.line_start != static_cast<size_t>(spaces)) {
        return Fail("tab character may not be used as indentation");
      }
      std::string more;
      PlainLine(flow, &more);
      if (more.empty()) {
        pos_ = end;
        break;
      }
      text += Folding(breaks);
      text += more;
      out->multi_line = true;
    }
    out->value = ResolvePlain(text);
    out->text = std::move(text);
    return true;
  }

  // A single- or double-quoted scalar, the cursor on its opening quote.
  bool Quoted(int n, bool double_quoted, Node* out) {
    const Mark mark = Here();
    const std::string what = double_quoted ? "double-quoted scalar" : "single-quoted scalar";
    out->mark = mark;
    out->style = double_quoted ? Node::Style::kDoubleQuoted : Node::Style::kSingleQuoted;
    Advance();
    std::string text;
    size_t kept = 0;  // the text's length without blanks that a line break drops
    while (true) {
      if (AtEnd()) return Fail(Mark{mark.line, mark.column + 1}, what + " without closing quote");
      const char c = Peek();
      if (!double_quoted && c == '\'') {
        Advance();
        if (Peek() != '\'') break;
        Advance();
        text += '\'';
        kept = text.size();
        continue;
      }
      if (double_quoted && c == '"') {
        Advance();
        break;
      }
      bool escaped_break = false;
      if (double_quoted && c == '\\') {
        if (Peek(1) == '\n') {
          Advance();
          escaped_break = true;
        } else {
          if (!Escape(&text)) return false;
          kept = text.size();
          continue;
        }
      }
      if (Peek() == '\n') {
        if (!escaped_break) text.resize(kept);
        int breaks = 0;
        int spaces = 0;
        if (!SkipLineBreaks(n + 1, &breaks, &spaces)) return false;
        if (AtEnd()) continue;  // reported above
        if (spaces <= n || AtLineMarker()) return Fail(mark, "wrongly indented " + what);
        if (pos_.i - pos_.line_start != static_cast<size_t>(spaces)) {
          return Fail("tab character may not be used as indentation");
        }
        if (escaped_break) {
          text.append(static_cast<size_t>(breaks - 1), '\n');
        } else {
          text += Folding(breaks);
        }
        kept = text.size();
        out->multi_line = true;
        continue;
      }
      const size_t start = pos_.i;
      AdvanceChar();
      text.append(s_, start, pos_.i - start);
      if (!IsBlank(c)) kept = text.size();
    }
    out->value = Value::Text(text);
    out->text = std::move(text);
    return true;
  }

  // One escape of a double-quoted scalar, the cursor on its backslash.
  bool Escape(std::string* text) {
    const Mark mark = Here();
    Advance();
    const char c = Peek();
    // The escapes of one character and what they stand for.
    static constexpr std::pair<char, char32_t> kSingle[] = {
        {'0', 0},    {'a', '\a'},  {'b', '\b'}, {'t', '\t'}, {'\t', '\t'},  {'n', '\n'},
        {'v', '\v'}, {'f', '\f'},  {'r', '\r'}, {'e', 0x1B}, {' ', ' '},    {'"', '"'},
        {'/', '/'},  {'\\', '\\'}, {'N', 0x85}, {'_', 0xA0}, {'L', 0x2028}, {'P', 0x2029}};
    for (const auto& [name, cp] : kSingle) {
      if (c == name) {
        AppendUtf8(*text, cp);
        Advance();
        return true;
      }
    }
    const int digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits == 0) {
      if (AtEnd()) return Fail(mark, "invalid escape at the end of the text");
      const size_t start = pos_.i;
      AdvanceChar();
      return Fail(mark, "invalid escape '" + s_.substr(start, pos_.i - start) +
                            "' in double-quoted string");
    }
    Advance();
    char32_t cp = 0;
    for (int k = 0; k < digits; ++k) {
      if (!IsHexDigit(static_cast<unsigned char>(Peek()))) {
        return Fail(mark, "double-quoted scalar has invalid hex escape");
      }
      cp = cp << 4 | static_cast<char32_t>(HexValue(static_cast<unsigned char>(Peek())));
      Advance();
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Fail(mark, "double-quoted scalar has invalid Unicode escape");
    }
    AppendUtf8(*text, cp);
    return true;
  }

  // Blanks, comments and line breaks inside a flow collection; a line with
  // content must be indented deeper than n.
  bool FlowSpace(int n) {
    while (true) {
      const char c = Peek();
      if (IsBlank(c)) {
        Advance();
      } else if (c == '#' && PrecededByBlank()) {
        SkipToLineEnd();
      } else if (c == '\n') {
        Advance();
        if (AtDocumentMarker()) return Fail("document marker inside a flow collection");
        SkipSpaces();
        const int spaces = static_cast<int>(pos_.i - pos_.line_start);
        SkipBlanks();
        if (!BreakOrEndAt(0) && !(Peek() == '#') && spaces <= n) {
          return Fail("wrongly indented flow collection");
        }
      } else {
        return true;
      }
    }
  }

  // A flow sequence or map, the cursor on its opening bracket.
  bool Flow(int n, int depth, Node* out) {
    out->mark = Here();
    out->style = Node::Style::kFlow;
    if (depth > kMaxDepth) return Fail("too deeply nested");
    const int first_line = pos_.line;
    const bool sequence = Peek() == '[';
    Advance();
    if (sequence) {
      Value list = Value::List({});
      while (true) {
        if (!FlowSpace(n)) return false;
        if (AtEnd()) return Fail("flow sequence without a closing bracket");
        if (Peek() == ']') break;
        if (Peek() == ',') return Fail("flow sequence with invalid extra comma");
        Node item;
        if (!FlowNodeOrScalar(n, true, depth + 1, &item)) return false;
        SkipBlanks();
        if (Peek() == ':')
          return Fail(item.mark, "key: value pairs are not supported in a flow sequence");
        list.list.push_back(std::move(item.value));
        if (!FlowSpace(n)) return false;
        if (AtEnd()) return Fail("flow sequence without a closing bracket");
        if (Peek() == ']') break;
        if (Peek() != ',') return Fail("missing comma in flow sequence");
        Advance();
      }
      out->value = std::move(list);
    } else {
      Value map = Value::Map({});
      std::set<std::string> seen;
      while (true) {
        if (!FlowSpace(n)) return false;
        if (AtEnd()) return Fail("flow mapping without a closing bracket");
        if (Peek() == '}') break;
        if (Peek() == ',') return Fail("flow mapping with invalid extra comma");
        Node key;
        if (!FlowNodeOrScalar(n, true, depth + 1, &key)) return false;
        std::string name;
        if (!KeyName(key, &name)) return false;
        if (!seen.insert(name).second) return Fail(KeyMark(key), "duplicate key \"" + name + "\"");
        SkipBlanks();
        Value value;
        const bool quoted = key.style != Node::Style::kPlain;
        if (Peek() == ':' && (quoted || SpaceOrEndAt(1) || IsFlowIndicator(Peek(1)))) {
          Advance();
          if (!FlowSpace(n)) return false;
          if (!AtEnd() && Peek() != ',' && Peek() != '}') {
            Node node;
            if (!FlowNodeOrScalar(n, true, depth + 1, &node)) return false;
            SkipBlanks();
            if (Peek() == ':') return Fail("mapping values are not allowed here");
            value = std::move(node.value);
          }
        }
        map.map.emplace_back(std::move(name), std::move(value));
        if (!FlowSpace(n)) return false;
        if (!AtEnd() && Peek() == '}') break;
        if (Peek() != ',') return Fail("missing comma in flow mapping");
        Advance();
      }
      out->value = std::move(map);
    }
    Advance();  // the closing bracket
    out->multi_line = pos_.line != first_line;
    return true;
  }

  std::string s_;
  Pos pos_;
  std::optional<Error> error_;
};

// A last line without a line feed may not end in blanks that hold a tab:
// YAML readers disagree about them.
std::optional<Error> CheckLastLine(std::string_view text) {
  const size_t start = text.rfind('\n') + 1;  // 0 when there is no line feed
  const std::string_view last = text.substr(start);
  const size_t content_end = last.find_last_not_of(" \t") + 1;  // 0 when all blank
  const size_t tab = last.find('\t', content_end);
  if (tab == std::string_view::npos) return std::nullopt;
  const int line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  const int column = static_cast<int>(RuneCount(last.substr(0, tab))) + 1;
  return ErrorAt(line, column, "a tab at the end of the text (end the last line instead)");
}

}  // namespace

Result<Value> ParseDocument(const std::string& text) {
  // A carriage return ends a line only before a line feed.
  if (auto bad = CheckCharacters(text, LoneCarriageReturn::kRefused)) return *bad;
  if (auto bad = CheckLastLine(text)) return *bad;
  return Reader(WithLineFeeds(text)).Document();
}

}  // namespace fl::config::yaml
