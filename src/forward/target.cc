#include "forward/target.h"

#include "forward/url.h"

namespace fl::forward {

std::string TargetURL(const Options& options, const wire::RelayRequest& delivery) {
  std::string path = delivery.path.empty() ? "/" : delivery.path;
  if (!options.path_prefix.empty()) {
    std::string prefix = options.path_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    const size_t first = path.find_first_not_of('/');
    path = prefix + "/" + (first == std::string::npos ? "" : path.substr(first));
  }
  Url base = FallbackURL(options.host, options.port);
  if (auto endpoint = ParseEndpointURL(delivery.endpoint_url)) base = std::move(*endpoint);
  base.path = std::move(path);
  if (!delivery.query.empty()) base.raw_query = EncodeQuery(delivery.query);
  return base.String();
}

}  // namespace fl::forward
