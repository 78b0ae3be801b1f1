#include "platform/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace fl::platform {
namespace {

// Writers keep two counters equal under the lock; readers that ever see
// them differ, or a run that never ends, is the fault. Readers and writers
// contend all the time, as the history's listing and recording do.
TEST(SharedMutexTest, ReadersNeverSeeAHalfWrittenStateAndEveryoneFinishes) {
  SharedMutex mu;
  long a = 0;
  long b = 0;
  std::atomic<long> torn{0};
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mu);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lock(mu);
        if (a != b) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, long{kWriters} * kRounds);
  EXPECT_EQ(b, a);
}

// What another thread may take while the lock is held shared or whole.
TEST(SharedMutexTest, TryLockTakesWhatTheHolderLeaves) {
  SharedMutex mu;
  auto elsewhere = [&](bool shared) {
    bool taken = false;
    std::thread([&] {
      taken = shared ? mu.try_lock_shared() : mu.try_lock();
      if (taken) shared ? mu.unlock_shared() : mu.unlock();
    }).join();
    return taken;
  };
  {
    std::shared_lock lock(mu);
    EXPECT_TRUE(elsewhere(true));
    EXPECT_FALSE(elsewhere(false));
  }
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(elsewhere(true));
    EXPECT_FALSE(elsewhere(false));
  }
  EXPECT_TRUE(elsewhere(false));
}

}  // namespace
}  // namespace fl::platform
