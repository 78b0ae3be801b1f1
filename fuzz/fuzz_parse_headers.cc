// --header values as given on the command line (one entry per line of the
// input): "Name:Value" split at the first colon, nothing trimmed, entries
// without a colon skipped, a later entry of the same name winning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "session/listen_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> entries;
  fl::fuzz::Split(fl::fuzz::AsText(data, size), '\n', entries);
  const fl::HeaderMap headers = fl::session::ParseHeaders(entries);

  fl::HeaderMap want;
  for (const std::string& e : entries) {
    size_t colon = e.find(':');
    if (colon != std::string::npos) want[e.substr(0, colon)] = e.substr(colon + 1);
  }
  FL_FUZZ_CHECK(headers == want);
  for (const auto& [name, value] : headers) {
    FL_FUZZ_CHECK(name.find(':') == std::string::npos, name);
  }
  return 0;
}
