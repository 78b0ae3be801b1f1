/*
 * Formats a failed operation's error as "op path: reason" text.
 */
#include "platform/file.h"

namespace fl::platform {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

}  // namespace fl::platform
