// A reader-writer lock, for std::shared_lock and std::unique_lock.
#pragma once

#include <memory>

namespace fl::platform {

// Many readers or one writer. On Windows it is the system's slim
// reader-writer lock: the MinGW-w64 runtime's pthread_rwlock, which
// std::shared_mutex stands on there, can leave readers and a writer that
// contend waiting for each other for ever.
class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Waits for sole ownership.
  void lock();
  // Takes sole ownership if nobody holds the lock.
  bool try_lock();
  // Gives sole ownership up.
  void unlock();
  // Waits for shared ownership.
  void lock_shared();
  // Takes shared ownership unless a writer holds the lock.
  bool try_lock_shared();
  // Gives shared ownership up.
  void unlock_shared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fl::platform
