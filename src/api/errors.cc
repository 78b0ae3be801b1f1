/*
 * Builds a kApi error whose text leads with the envelope code, then the message.
 */
#include "api/errors.h"

#include <string>

namespace fl::api {

Error APIError(int64_t code, std::string_view message) {
  std::string text = "API error " + std::to_string(code) + ": ";
  text += message;
  return Error(std::move(text), ErrorKind::kApi, code);
}

}  // namespace fl::api
