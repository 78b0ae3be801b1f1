#include "inspect/key.h"

#include <array>

#include "base/text.h"
#include "platform/random.h"

namespace fl::inspect {

Result<std::string> NewKey() {
  std::array<unsigned char, 24> bytes{};
  if (!platform::FillRandom(bytes)) {
    return Error("inspector key: the random generator failed");
  }
  // 24 bytes make whole groups: no padding. The URL-safe alphabet needs no
  // escaping in a URL, a header or HTML.
  std::string key =
      Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (char& c : key) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Through a volatile pointer, so the wipe is not optimised away.
  volatile unsigned char* wipe = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
  return key;
}

bool KeyMatches(std::string_view key, std::string_view presented) {
  if (key.empty() || key.size() != presented.size()) return false;
  // Every byte is compared whatever the earlier ones held: the time taken
  // tells nothing about where a guess went wrong.
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    diff |= static_cast<unsigned char>(key[i] ^ presented[i]);
  }
  return diff == 0;
}

}  // namespace fl::inspect
