// The target URL of arbitrary deliveries. The input is either a JSON
// "relay.request" payload or NUL-separated fields: endpoint_url, path, path
// prefix, then query keys and values. Whatever the delivery holds, the target
// is an absolute http(s) URL without CR, LF, blank or fragment, it parses
// back as a usable endpoint, and it carries exactly the delivery's path and
// query.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forward/target.h"
#include "forward/url.h"
#include "fuzz/fuzz_util.h"
#include "wire/message.h"

namespace {

namespace fwd = fl::forward;

fwd::Options Fallback() {
  fwd::Options o;
  o.host = "127.0.0.1";
  o.port = 3000;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fl::fuzz::AsText(data, size);
  fwd::Options f = Fallback();
  fl::wire::RelayRequest d;
  f.path_prefix.clear();
  if (auto decoded = fl::wire::DecodeRelayRequest(in); decoded.ok()) {
    d = std::move(*decoded);
  } else {
    std::vector<std::string> parts;
    fl::fuzz::Split(in, '\0', parts);
    d.endpoint_url = parts[0];
    if (parts.size() > 1) d.path = parts[1];
    if (parts.size() > 2) f.path_prefix = parts[2];
    for (size_t i = 3; i + 1 < parts.size(); i += 2) d.query[parts[i]] = parts[i + 1];
  }

  const std::string url = fwd::TargetURL(f, d);
  FL_FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"), url);
  FL_FUZZ_CHECK(url.find_first_of("\r\n #") == std::string::npos, d.endpoint_url, url);

  // The path the delivery asks for, as the forwarder must send it.
  std::string path = d.path.empty() ? "/" : d.path;
  if (!f.path_prefix.empty()) {
    std::string prefix = f.path_prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    size_t first = path.find_first_not_of('/');
    path = prefix + "/" + (first == std::string::npos ? "" : path.substr(first));
  }
  if (path[0] != '/') path.insert(0, "/");

  auto parsed = fwd::ParseEndpointURL(url);
  FL_FUZZ_CHECK(parsed.has_value(), url);
  FL_FUZZ_CHECK(parsed->path == path, url, path);
  FL_FUZZ_CHECK(parsed->String() == url, url, parsed->String());
  if (!d.query.empty()) FL_FUZZ_CHECK(parsed->raw_query == fwd::EncodeQuery(d.query), url);
  if (auto endpoint = fwd::ParseEndpointURL(d.endpoint_url)) {
    FL_FUZZ_CHECK(parsed->host == endpoint->host, d.endpoint_url, url);
    FL_FUZZ_CHECK(parsed->scheme == endpoint->scheme, d.endpoint_url, url);
  } else {
    FL_FUZZ_CHECK(parsed->host == "127.0.0.1:3000", d.endpoint_url, url);
  }
  return 0;
}
