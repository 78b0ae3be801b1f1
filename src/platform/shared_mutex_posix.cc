/*
 * Backs SharedMutex with a std::shared_mutex reached through the Impl pointer. Each method
 * forwards to the matching call on it.
 */
#include <shared_mutex>

#include "platform/shared_mutex.h"

namespace fl::platform {

struct SharedMutex::Impl {
  std::shared_mutex mu;
};

// Impl sits on the heap so the header names no platform type.
SharedMutex::SharedMutex() : impl_(std::make_unique<Impl>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() {
  impl_->mu.lock();
}

bool SharedMutex::try_lock() {
  return impl_->mu.try_lock();
}

void SharedMutex::unlock() {
  impl_->mu.unlock();
}

void SharedMutex::lock_shared() {
  impl_->mu.lock_shared();
}

bool SharedMutex::try_lock_shared() {
  return impl_->mu.try_lock_shared();
}

void SharedMutex::unlock_shared() {
  impl_->mu.unlock_shared();
}

}  // namespace fl::platform
