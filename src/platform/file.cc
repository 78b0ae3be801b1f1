#include "platform/file.h"

#include <utility>

#include "platform/std_descriptors.h"

namespace fl::platform {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

}  // namespace fl::platform
