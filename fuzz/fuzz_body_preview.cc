// Body previews of deliveries and responses: the preview of a body whose
// first 8192 bytes are valid JSON is valid JSON again with the same tokens,
// re-indenting it changes nothing more, and the validity test agrees with an
// independent JSON parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_util.h"
#include "json/encode.h"
#include "json/format.h"
#include "session/display.h"

namespace {

// Boost.JSON's verdict with our acceptance rules: invalid UTF-8 inside
// strings is fine, nesting up to 10000 levels. Empty when Boost refuses
// what JSON's grammar allows (huge exponents, unpaired surrogate escapes).
std::optional<bool> BoostAccepts(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 1)) {
    if (i + 3 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, opt);
  if (ec == boost::json::error::exponent_overflow) return std::nullopt;
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fl::fuzz::AsText(data, size);
  const bool valid = fl::json::IsValid(in);
  if (auto boost_valid = BoostAccepts(in)) {
    FL_FUZZ_CHECK(valid == *boost_valid, in, valid ? "ours: valid" : "ours: invalid");
  }

  const std::string indented = fl::json::Indent(in);
  if (!valid) {
    FL_FUZZ_CHECK(indented == in, in, indented);
  } else {
    FL_FUZZ_CHECK(fl::json::IsValid(indented), in, indented);
    FL_FUZZ_CHECK(fl::json::Indent(indented) == indented, indented);
    auto a = fl::json::CompactHTMLEscaped(in);
    auto b = fl::json::CompactHTMLEscaped(indented);
    FL_FUZZ_CHECK(a.ok() && b.ok() && *a == *b, in, indented);
  }

  auto [preview, cut] = fl::session::FormatBodyPreview(in);
  FL_FUZZ_CHECK(cut == (in.size() > 8192));
  const std::string_view head = in.substr(0, 8192);
  if (fl::json::IsValid(head)) {
    FL_FUZZ_CHECK(fl::json::IsValid(preview), head, preview);
  } else {
    FL_FUZZ_CHECK(preview == head, head, preview);
  }
  return 0;
}
