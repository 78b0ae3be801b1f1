#include "inspect/head_check.h"

#include <array>
#include <string_view>

#include "base/text.h"
#include "inspect/guard.h"

namespace fl::inspect {

namespace http = boost::beast::http;

namespace {

// The headers the inspector reads as one value each.
constexpr std::array<std::string_view, 5> kSingleHeaders = {"Host", "Origin", kKeyHeader,
                                                            "Sec-Fetch-Site", "Content-Type"};

}  // namespace

std::optional<std::string> HeadProblem(const http::request_header<>& head) {
  for (const std::string_view name : kSingleHeaders) {
    if (head.count(name) > 1) return "bad request: more than one " + std::string(name) + " header";
  }
  // The one coding the inspector decodes is chunked, alone; HTTP/1.0 has no
  // transfer codings at all.
  const size_t codings = head.count(http::field::transfer_encoding);
  if (codings == 0) return std::nullopt;
  const auto value = head[http::field::transfer_encoding];
  if (codings > 1 || head.version() < 11 ||
      !EqualsIgnoreAsciiCase(TrimBlanks({value.data(), value.size()}), "chunked")) {
    return "bad request: unsupported Transfer-Encoding";
  }
  return std::nullopt;
}

}  // namespace fl::inspect
