/*
 * Descriptors are closed through CloseDescriptor on destruction and on move assignment. The
 * self-move check keeps a descriptor from closing itself.
 */
#include "platform/owned_descriptor.h"

#include "platform/std_descriptors.h"

namespace fl::platform {

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedDescriptor::~OwnedDescriptor() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

}  // namespace fl::platform
