#include "inspect/key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "base/text.h"

namespace fl::inspect {

Result<std::string> NewKey() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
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
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

bool KeyMatches(std::string_view key, std::string_view presented) {
  if (key.empty() || key.size() != presented.size()) return false;
  return CRYPTO_memcmp(key.data(), presented.data(), key.size()) == 0;
}

}  // namespace fl::inspect
