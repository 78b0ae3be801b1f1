/*
 * Backs SharedMutex with a Windows slim reader-writer lock. Each method calls the matching
 * acquire, try or release function.
 */
#include <windows.h>

#include "platform/shared_mutex.h"

namespace fl::platform {

struct SharedMutex::Impl {
  // SRWLOCK_INIT makes the lock usable with no init call, and it needs no destroy call, so the
  // destructor stays defaulted.
  SRWLOCK lock = SRWLOCK_INIT;
};

SharedMutex::SharedMutex() : impl_(std::make_unique<Impl>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() {
  AcquireSRWLockExclusive(&impl_->lock);
}

bool SharedMutex::try_lock() {
  // The Try functions return nonzero on success, which becomes true here.
  return TryAcquireSRWLockExclusive(&impl_->lock) != 0;
}

void SharedMutex::unlock() {
  ReleaseSRWLockExclusive(&impl_->lock);
}

void SharedMutex::lock_shared() {
  AcquireSRWLockShared(&impl_->lock);
}

bool SharedMutex::try_lock_shared() {
  return TryAcquireSRWLockShared(&impl_->lock) != 0;
}

void SharedMutex::unlock_shared() {
  ReleaseSRWLockShared(&impl_->lock);
}

}  // namespace fl::platform
