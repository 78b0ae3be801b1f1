// What the stream seam does alike over every TLS library.
#include "http/tls_stream.h"

namespace fl::http {

std::string Stream::Describe(const TlsFailure& failure) {
  switch (failure.kind) {
    case TlsFailure::Kind::kChain:
      return "SSL certificate problem: " + failure.reason;
    case TlsFailure::Kind::kHostName:
      return "SSL: " + failure.reason;
    default:
      return failure.reason;
  }
}

}  // namespace fl::http
