#include "forward/forwarded_headers.h"

#include "base/text.h"
#include "http/header_rules.h"

namespace fl::forward {
namespace {

// Applies the common order (delivery, program headers, extras) with `name_of`
// deciding under which name each entry lands.
template <typename NameOf>
HeaderMap Build(const Options& options, const wire::RelayRequest& delivery, NameOf name_of) {
  HeaderMap out;
  for (const auto& [name, value] : delivery.headers) {
    if (!IsReservedHeader(name)) out[name_of(name)] = value;
  }
  out[name_of("X-FernLoop-Session-ID")] = options.session_id;
  out[name_of("X-FernLoop-Request-ID")] = delivery.request_id;
  out[name_of("X-FernLoop-Debug")] = "true";
  // No reserved-name test here: a configured header is sent as configured.
  for (const auto& [name, value] : options.extra_headers) out[name_of(name)] = value;
  return out;
}

}  // namespace

bool IsReservedHeader(std::string_view name) {
  return EqualsIgnoreAsciiCase(name, "host") || EqualsIgnoreAsciiCase(name, "connection") ||
         EqualsIgnoreAsciiCase(name, "content-length");
}

HeaderMap SentHeaders(const Options& options, const wire::RelayRequest& delivery) {
  return Build(options, delivery,
               [](std::string_view name) { return http::CanonicalHeaderKey(name); });
}

HeaderMap ListedHeaders(const Options& options, const wire::RelayRequest& delivery) {
  return Build(options, delivery, [](std::string_view name) { return std::string(name); });
}

}  // namespace fl::forward
