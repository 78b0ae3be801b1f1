#include "inspect/key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace fl::inspect {

Result<std::string> NewKey() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error("inspector key: the random generator failed");
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key;
  key.reserve(bytes.size() / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {  // 24 bytes: whole groups, no padding
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) key += kAlphabet[(v >> shift) & 63];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

bool KeyMatches(std::string_view key, std::string_view presented) {
  if (key.empty() || key.size() != presented.size()) return false;
  return CRYPTO_memcmp(key.data(), presented.data(), key.size()) == 0;
}

}  // namespace fl::inspect
