/*
 * Declares the repeatable --route option and parses each PREFIX=URL value into forward::Routes,
 * keeping the order in which they were typed.
 */
#include "cli/route_option.h"

#include "forward/url.h"

namespace fl::cli {

cmdline::FlagSpec RouteFlag() {
  return {"route", 0, cmdline::FlagType::kStringList,
          "Send deliveries whose path starts with PREFIX to URL (format: PREFIX=URL)", ""};
}

Result<forward::Routes> ReadRoutes(const cmdline::CommandContext& ctx) {
  forward::Routes routes;
  auto values = ctx.GetStringList("route");
  if (!values.ok()) return routes;
  for (const std::string& value : values.value()) {
    // The routes accepted so far are passed in, so ParseRoute can refuse a prefix that is already
    // taken.
    auto route = forward::ParseRoute(value, routes);
    if (!route) {
      // A password in the URL stays off the screen.
      const size_t eq = value.find('=');
      const std::string shown =
          eq == std::string::npos
              ? value
              : value.substr(0, eq + 1) + forward::StripPassword(value.substr(eq + 1));
      return cmdline::InvalidArgument(shown, "--route", route.error());
    }
    routes.push_back(std::move(route.value()));
  }
  return routes;
}

}  // namespace fl::cli
