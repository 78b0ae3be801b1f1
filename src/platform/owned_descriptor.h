// A descriptor that this program opened and closes: files, locks, sockets.
#pragma once

#include <utility>

namespace fl::platform {

// Owns a descriptor (or none, -1) and closes it when destroyed; moves hand
// it over.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the descriptor held, then takes over the other one's.
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor();

  // The descriptor, or -1.
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace fl::platform
