/*
 * Parses --route values into a prefix and a scheme-and-host target, and picks for a delivery path
 * the route whose prefix it lies under at a segment boundary, longest prefix first.
 */
#include "forward/route.h"

#include "base/text.h"

namespace fl::forward {
namespace {

// The prefix as compared: "/billing/" and "/billing" name the same routes,
// and "/" becomes empty, which every path lies under.
std::string_view Key(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

// True when the path equals the key or continues with "/" right after it: key "/billing" takes
// "/billing/x" but not "/billingx"; the empty key takes "" and any path starting with "/".
bool Under(std::string_view path, std::string_view key) {
  return path.starts_with(key) && (path.size() == key.size() || path[key.size()] == '/');
}

}  // namespace

Result<Route> ParseRoute(std::string_view text, const Routes& earlier) {
  // Only the first "=" splits, so the URL may itself hold "=".
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return Error("want PREFIX=URL, such as /billing=http://127.0.0.1:4001");
  }
  Route r;
  r.prefix = std::string(text.substr(0, eq));
  const std::string_view url = text.substr(eq + 1);
  if (!r.prefix.starts_with('/')) {
    return Error("prefix " + Quote(r.prefix) + " does not start with \"/\"");
  }
  if (url.empty()) return Error("missing URL");
  auto parsed = ParseURL(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme.empty()) return Error("missing http:// or https:// in URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Error("unsupported URL scheme " + Quote(parsed->scheme));
  }
  if (parsed->Hostname().empty()) return Error("missing host in URL");
  // Compared by Key, so "/billing/" collides with an earlier "/billing", while case still matters.
  for (const Route& e : earlier) {
    if (Key(e.prefix) == Key(r.prefix)) return Error("duplicate prefix " + Quote(r.prefix));
  }
  // Only scheme and host (with any port) are kept; path, query and user info are dropped.
  r.base.scheme = parsed->scheme;
  r.base.host = parsed->host;
  return r;
}

const Route* MatchRoute(const Routes& routes, std::string_view path) {
  // An empty path counts as "/", so a root route still matches it.
  if (path.empty()) path = "/";
  const Route* best = nullptr;
  for (const Route& r : routes) {
    const std::string_view key = Key(r.prefix);
    // Strictly longer keys win, so among keys of equal length the first route listed is kept.
    if (Under(path, key) && (best == nullptr || key.size() > Key(best->prefix).size())) best = &r;
  }
  return best;
}

}  // namespace fl::forward
