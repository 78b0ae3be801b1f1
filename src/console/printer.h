// The console primitives: status lines, request and response summaries,
// section headers and key-value lines. A Block renders them into a buffer so
// that a caller can emit several lines with one write; a Printer writes each
// primitive at once. Both produce identical bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "console/color.h"

namespace fl::console {

// Where console output goes.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all of `data`; failures are ignored.
  virtual void Write(std::string_view data) = 0;
};

// Writes to a file descriptor (platform::WriteBytes), retrying partial
// writes and interruptions; other errors drop the rest of the data.
class FdSink : public OutputSink {
 public:
  explicit FdSink(int fd = 1) : fd_(fd) {}
  void Write(std::string_view data) override;

 private:
  int fd_;
};

// Drops everything: where output is meant for programs, not people.
class DiscardSink : public OutputSink {
 public:
  void Write(std::string_view) override {}
};

// Collects everything written, for tests. Safe to use from several threads.
class StringSink : public OutputSink {
 public:
  void Write(std::string_view data) override;
  // Everything written so far.
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Builds console output in memory. Each primitive appends the same bytes that
// Printer would write for it.
class Block {
 public:
  // Room for a typical delivery block, so that it is built without growing.
  explicit Block(bool color) : color_(color) { buf_.reserve(1024); }

  // Green "✔ <text>\n".
  Block& Success(std::string_view text);
  // Red "✖ <text>\n".
  Block& Error(std::string_view text);
  // Yellow "⚠ <text>\n".
  Block& Warning(std::string_view text);
  // Blue "ℹ <text>\n".
  Block& Info(std::string_view text);
  // Red "✖ <message>\n" for a finished response failure message.
  Block& ResponseError(std::string_view message);
  // Cyan "→ ", bold "<method> ", plain "<path> ", dim "[<tag>]\n".
  Block& Request(std::string_view method, std::string_view path, std::string_view tag);
  // "← <status>[ OK]" in the status band's colour, then dim " (<ms>ms)\n".
  Block& Response(int64_t status, int64_t duration_ms);
  // The title in bold as a line, then the plain rule line.
  Block& Header(std::string_view title);
  // "  <key:> <value>\n" with key + ":" padded to 14 characters.
  Block& KeyValue(std::string_view key, std::string_view value);
  // Plain text as is.
  Block& Plain(std::string_view text);
  // Text in a style (no line feed).
  Block& InStyle(Style style, std::string_view text);
  // Plain text and a line feed.
  Block& Line(std::string_view text);

  // fmt-style overloads: the arguments fill the format first, so a "%" or
  // "{" inside an argument is printed literally.
  template <typename A, typename... Args>
  Block& Success(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    return Success(
        std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  Block& Error(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    return Error(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  Block& Warning(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    return Warning(
        std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  Block& Info(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    return Info(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  Block& Line(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    return Line(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }

  bool color() const { return color_; }
  // The bytes built so far.
  const std::string& str() const { return buf_; }
  bool empty() const { return buf_.empty(); }
  void clear() { buf_.clear(); }

 private:
  void Status(Style style, std::string_view glyph, std::string_view text);
  // Text printed in a style: the reset comes after the whole text, so after
  // a final line feed.
  void Styled(Style style, std::string_view text);

  bool color_;
  std::string buf_;
};

// Writes console primitives to a sink, one write per primitive (or per
// Block). Copies share the sink; safe to use from several threads.
class Printer {
 public:
  Printer(std::shared_ptr<OutputSink> sink, bool color) : sink_(std::move(sink)), color_(color) {}

  bool color() const { return color_; }
  // An empty block with this printer's colour setting.
  Block NewBlock() const { return Block(color_); }
  // Writes a whole block with one write; empty blocks write nothing.
  void Write(const Block& block) const;

  void Success(std::string_view text) const { Emit(NewBlock().Success(text)); }
  void Error(std::string_view text) const { Emit(NewBlock().Error(text)); }
  void Warning(std::string_view text) const { Emit(NewBlock().Warning(text)); }
  void Info(std::string_view text) const { Emit(NewBlock().Info(text)); }
  void ResponseError(std::string_view message) const { Emit(NewBlock().ResponseError(message)); }
  void Request(std::string_view method, std::string_view path, std::string_view tag) const {
    Emit(NewBlock().Request(method, path, tag));
  }
  void Response(int64_t status, int64_t duration_ms) const {
    Emit(NewBlock().Response(status, duration_ms));
  }
  void Header(std::string_view title) const { Emit(NewBlock().Header(title)); }
  void KeyValue(std::string_view key, std::string_view value) const {
    Emit(NewBlock().KeyValue(key, value));
  }
  void Plain(std::string_view text) const { Emit(NewBlock().Plain(text)); }
  void Line(std::string_view text) const { Emit(NewBlock().Line(text)); }

  template <typename A, typename... Args>
  void Success(fmt::format_string<A, Args...> f, A&& a, Args&&... args) const {
    Success(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  void Error(fmt::format_string<A, Args...> f, A&& a, Args&&... args) const {
    Error(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  void Warning(fmt::format_string<A, Args...> f, A&& a, Args&&... args) const {
    Warning(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  void Info(fmt::format_string<A, Args...> f, A&& a, Args&&... args) const {
    Info(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }
  template <typename A, typename... Args>
  void Line(fmt::format_string<A, Args...> f, A&& a, Args&&... args) const {
    Line(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
  }

  // Green "✔ <text>" (no line feed), returned instead of printed.
  std::string FormatSuccess(std::string_view text) const;
  // Red "✖ <text>" (no line feed), returned instead of printed.
  std::string FormatError(std::string_view text) const;

 private:
  void Emit(const Block& block) const { Write(block); }

  std::shared_ptr<OutputSink> sink_;
  bool color_;
};

// The same as Printer::FormatSuccess / FormatError for a given colour setting.
std::string FormatSuccess(bool color, std::string_view text);
std::string FormatError(bool color, std::string_view text);

}  // namespace fl::console
