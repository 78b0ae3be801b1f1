// The waits the program's shutdown rests on: a stop that ends a wait on a
// condition variable, and a semaphore that wakes a waiting thread. Each round
// races the waker against the waiter; a wake-up that gets lost leaves a
// thread blocked for good, which the watchdog turns into a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>

namespace fl::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 20000;

// Runs `rounds` on a thread of its own; if it has not finished after a
// minute, a wake-up was lost and its thread cannot be joined: the test ends
// the process with a failure rather than hang the suite.
void WithWatchdog(const char* what, void (*rounds)()) {
  std::packaged_task<void()> task(rounds);
  auto done = task.get_future();
  std::jthread runner(std::move(task));
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "%s: a wake-up was lost, the waiting thread is blocked\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// The heartbeat's wait: a thread waits for its period on a condition
// variable, and a stop requested from another thread ends the wait.
TEST(WakeupWinTest, AStopAlwaysEndsAWaitOnAConditionVariable) {
  WithWatchdog("stop during a wait", [] {
    for (int i = 0; i < kRounds; ++i) {
      std::jthread waiter([](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
      });
      waiter.request_stop();
    }
  });
}

// The console handler's wake-up: one thread releases, the other acquires.
TEST(WakeupWinTest, EveryReleaseOfASemaphoreWakesItsWaiter) {
  WithWatchdog("semaphore ping-pong", [] {
    std::binary_semaphore ping(0);
    std::binary_semaphore pong(0);
    std::jthread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        ping.acquire();
        pong.release();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      ping.release();
      pong.acquire();
    }
  });
}

}  // namespace
}  // namespace fl::platform
