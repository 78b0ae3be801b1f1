/*
 * Splits an HTTP request target with plain string searches and no percent-decoding. The path is
 * cut at the first '?', segments are cut at '/', and the query is scanned pair by pair for a key.
 */
#include "http_target.h"

namespace fl::sim {

std::string PathOf(std::string_view target) {
  // With no '?', find returns npos and substr keeps the whole target.
  return std::string(target.substr(0, target.find('?')));
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty segments are skipped, so "//a//b/" gives a and b.
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::optional<std::string> QueryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    size_t eq = kv.find('=');
    // The first pair whose key matches wins. With "a=1&b", key b gives "" and key c gives nullopt.
    if (kv.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace fl::sim
