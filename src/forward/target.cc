#include "forward/target.h"

#include "forward/url.h"

namespace fl::forward {

std::string TargetURL(const Options& options, const wire::RelayRequest& delivery) {
  // Routes look at the path as received, before the prefix is put in front.
  const Route* route = MatchRoute(options.routes, delivery.path);
  std::string path = delivery.path.empty() ? "/" : delivery.path;
  if (!options.path_prefix.empty()) {
    std::string prefix = options.path_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    const size_t first = path.find_first_not_of('/');
    path = prefix + "/" + (first == std::string::npos ? "" : path.substr(first));
  }
  Url base = FallbackURL(options.host, options.port);
  if (route != nullptr) {
    base = route->base;
  } else if (auto endpoint = ParseEndpointURL(delivery.endpoint_url)) {
    base = std::move(*endpoint);
  }
  base.path = std::move(path);
  if (!delivery.query.empty()) base.raw_query = EncodeQuery(delivery.query);
  return base.String();
}

}  // namespace fl::forward
