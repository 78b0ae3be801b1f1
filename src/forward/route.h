// Routes of the --route option: deliveries under a path prefix go to another
// local service than the one their endpoint URL or the fallback names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "forward/url.h"

namespace fl::forward {

// Deliveries whose path lies under `prefix` go to `base`.
struct Route {
  std::string prefix;  // as given; begins with "/"
  Url base;            // the scheme and host[:port] of the route's URL, nothing else
  // The route's target as shown: scheme://host[:port].
  std::string Target() const { return base.scheme + "://" + base.host; }
};

using Routes = std::vector<Route>;

// Reads one "PREFIX=URL" value. The prefix begins with "/"; the URL is http
// or https with a host; a prefix already in `earlier` (trailing "/" aside) is
// a mistake, since only one of the two could ever be used.
Result<Route> ParseRoute(std::string_view text, const Routes& earlier);

// The route of a delivery path (as received, before any path prefix): the
// one with the longest prefix that the path starts with at a segment
// boundary ("/billing" takes /billing and /billing/x, not /billingx). Null
// when none does.
const Route* MatchRoute(const Routes& routes, std::string_view path);

}  // namespace fl::forward
