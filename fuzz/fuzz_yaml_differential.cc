// The configuration file's reader against libfyaml: whatever the program's
// own reader accepts, libfyaml (with the same rules of one configuration
// file on top) reads to the same tree; whatever it refuses, it refuses with
// a position inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/yaml.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/libfyaml_reader.h"
#include "fuzz/yaml_tree.h"

namespace {

using fl::config::yaml::Value;

// The number of lines of a text, counting a last line without a line feed.
int LineCount(const std::string& text) {
  int lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// libfyaml misreads a literal block scalar without a line of text, or whose
// lines hold nothing but blanks (as "", or even with a NUL; the writer
// writes such blocks for such text);
// where our reader has such text and libfyaml nothing but blanks and NULs,
// the two count as agreeing.
void ForgiveBlankBlocks(const Value& ours, Value& reference) {
  if (ours.kind == Value::Kind::kText && reference.kind == Value::Kind::kText) {
    auto blank = [](std::string_view s, std::string_view allowed) {
      return s.find_first_not_of(allowed) == std::string_view::npos;
    };
    if (blank(ours.text, " \t\n") && blank(reference.text, std::string_view(" \t\n\0", 4))) {
      reference.text = ours.text;
    }
  }
  for (size_t i = 0; i < ours.list.size() && i < reference.list.size(); ++i) {
    ForgiveBlankBlocks(ours.list[i], reference.list[i]);
  }
  for (size_t i = 0; i < ours.map.size() && i < reference.map.size(); ++i) {
    ForgiveBlankBlocks(ours.map[i].second, reference.map[i].second);
  }
}

}  // namespace

// libfyaml leaks a buffer on some inputs; a leak of ours still counts
// (scripts/fuzz.sh turns leak checks off here: they would take most of a
// run).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfyaml.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(fl::fuzz::AsText(data, size));
  auto ours = fl::config::yaml::ParseDocument(in);
  if (!ours.ok()) {
    const std::string& message = ours.error().message();
    const std::string prefix = "yaml: error at line ";
    FL_FUZZ_CHECK(message.starts_with(prefix), in, message);
    const int line = std::stoi(message.substr(prefix.size()));
    FL_FUZZ_CHECK(line >= 1 && line <= LineCount(in), in, message);
    return 0;
  }
  auto reference = fl::fuzz::ParseWithLibfyaml(in);
  FL_FUZZ_CHECK(reference.ok(), in, reference.ok() ? "" : reference.error().message());
  if (in.find('|') != std::string::npos) ForgiveBlankBlocks(*ours, *reference);
  FL_FUZZ_CHECK(fl::fuzz::SameTree(*ours, *reference), in,
                fl::config::yaml::WriteDocument(*ours) + "--- libfyaml:\n" +
                    fl::config::yaml::WriteDocument(*reference));
  return 0;
}
