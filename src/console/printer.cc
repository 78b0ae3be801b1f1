/*
 * Renders console primitives into byte strings and sends them to output sinks. Block appends each
 * primitive to its own buffer, passing outside text through AppendSafe or Safe and adding SGR
 * sequences only when colour is on. Printer builds a fresh Block for each call and hands its bytes
 * to the shared sink in one Write. FdSink writes to a descriptor and ignores the result, while
 * StringSink guards its buffer with a mutex.
 */
#include "console/printer.h"

#include "base/safe_text.h"
#include "base/text.h"
#include "platform/std_descriptors.h"

namespace fl::console {
namespace {

constexpr std::string_view kRule = "───────────────────";
// Width of the key column including its colon; KeyValue pads shorter keys up to it and then adds
// one more space.
constexpr size_t kKeyWidth = 14;

// A string produced in a style ends with the style's own reset.
std::string StyledString(bool color, Style style, std::string_view text) {
  if (!color) return std::string(text);
  std::string out(StartSequence(style));
  out += text;
  out += OwnReset(style);
  return out;
}

}  // namespace

void FdSink::Write(std::string_view data) {
  (void)platform::WriteBytes(fd_, data);
}

void StringSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_ += data;
}

std::string StringSink::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void Block::Styled(Style style, std::string_view text) {
  // Both the start and the reset depend on color_, so with colour off only the text is appended.
  if (color_) buf_ += StartSequence(style);
  AppendSafe(buf_, text, false);
  if (color_) buf_ += kReset;
}

void Block::Status(Style style, std::string_view glyph, std::string_view text) {
  // The line is assembled apart from buf_ so that the style sequence goes before the finished line
  // and the reset goes after its line feed.
  std::string line(glyph);
  line += ' ';
  AppendSafe(line, text, true);
  line += '\n';
  // Already safe: the glyph is ours and the text was made safe above.
  if (color_) buf_ += StartSequence(style);
  buf_ += line;
  if (color_) buf_ += kReset;
}

Block& Block::Success(std::string_view text) {
  Status(Style::kGreen, "✔", text);
  return *this;
}

Block& Block::Error(std::string_view text) {
  Status(Style::kRed, "✖", text);
  return *this;
}

Block& Block::Warning(std::string_view text) {
  Status(Style::kYellow, "⚠", text);
  return *this;
}

Block& Block::Info(std::string_view text) {
  Status(Style::kBlue, "ℹ", text);
  return *this;
}

Block& Block::ResponseError(std::string_view message) {
  // Produces the same bytes as Error; only the call site differs.
  Status(Style::kRed, "✖", message);
  return *this;
}

Block& Block::Request(std::string_view method, std::string_view path, std::string_view tag) {
  // Each part is styled and reset on its own, so the path between them carries no style, and the
  // tag's line feed sits inside the dim part.
  Styled(Style::kCyan, "→ ");
  Styled(Style::kBold, std::string(method) + " ");
  AppendSafe(buf_, path, false);
  buf_ += ' ';
  Styled(Style::kDim, "[" + std::string(tag) + "]\n");
  return *this;
}

Block& Block::Response(int64_t status, int64_t duration_ms) {
  // Compared as an unsigned distance so that negative statuses fall into the
  // last band.
  const uint64_t u = static_cast<uint64_t>(status);
  // The unsigned subtraction turns each range test into one comparison: 201 gives 1 (green), and
  // 404 gives 4 in the second test (yellow). 199 wraps to a value near 2^64, fails both tests and
  // lands in red.
  if (u - 200 < 100) {
    Styled(Style::kGreen, fmt::format("← {} OK", status));
  } else if (u - 400 < 100) {
    Styled(Style::kYellow, fmt::format("← {}", status));
  } else {
    Styled(Style::kRed, fmt::format("← {}", status));
  }
  Styled(Style::kDim, fmt::format(" ({}ms)\n", duration_ms));
  return *this;
}

Block& Block::Header(std::string_view title) {
  buf_ += StyledString(color_, Style::kBold, Safe(title));
  buf_ += '\n';
  buf_ += kRule;
  buf_ += '\n';
  return *this;
}

Block& Block::KeyValue(std::string_view key, std::string_view value) {
  buf_ += "  ";
  buf_ += key;
  buf_ += ':';
  // Width counts characters, not bytes, plus one for the colon. "Status" gives 7, so 7 padding
  // spaces and the separator put 8 spaces before the value; a key of 14 or more characters gets
  // only the separator.
  const size_t width = RuneCount(key) + 1;
  if (width < kKeyWidth) buf_.append(kKeyWidth - width, ' ');
  buf_ += ' ';
  AppendSafe(buf_, value, true);
  buf_ += '\n';
  return *this;
}

Block& Block::Plain(std::string_view text) {
  AppendSafe(buf_, text, false);
  return *this;
}

Block& Block::InStyle(Style style, std::string_view text) {
  Styled(style, text);
  return *this;
}

Block& Block::Line(std::string_view text) {
  AppendSafe(buf_, text, true);
  buf_ += '\n';
  return *this;
}

void Printer::Write(const Block& block) const {
  // An empty block is skipped, so the sink never receives a zero-length write.
  if (!block.empty()) sink_->Write(block.str());
}

std::string Printer::FormatSuccess(std::string_view text) const {
  return console::FormatSuccess(color_, text);
}

std::string Printer::FormatError(std::string_view text) const {
  return console::FormatError(color_, text);
}

std::string FormatSuccess(bool color, std::string_view text) {
  // Unlike Block::Success, no line feed is added, and the text is made safe here because the
  // caller prints the returned string later.
  return StyledString(color, Style::kGreen, "✔ " + Safe(text));
}

std::string FormatError(bool color, std::string_view text) {
  return StyledString(color, Style::kRed, "✖ " + Safe(text));
}

}  // namespace fl::console
