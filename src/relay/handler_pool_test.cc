/*
 * Tests HandlerPool by timing: one thread reused for messages in sequence, blocked handlers that
 * do not hold up others, idle threads ending and the pool restarting, and Drain waiting for
 * handlers while exceptions are reported.
 */
#include "relay/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace fl::relay {
namespace {

using namespace std::chrono_literals;

// The index becomes the request id, so each message differs only there.
Message Numbered(int i) {
  return Message{"relay.request", std::to_string(i), "", ""};
}

// Records which thread ran each message.
struct Runs {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  void Add() {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> Get() {
    std::lock_guard lock(mu);
    return threads;
  }
};

TEST(HandlerPoolTest, OneAtATimeReusesTheLastIdleThread) {
  Runs runs;
  std::atomic<int> done{0};
  HandlerPool pool([&](Message) { runs.Add(), ++done; }, nullptr, 10s);
  // Each round waits until its message is done and only one thread exists, so the next Submit
  // should find that thread idle rather than start another.
  for (int i = 0; i < 5; ++i) {
    pool.Submit(Numbered(i));
    while (done.load() < i + 1 || pool.Threads() != 1) std::this_thread::yield();
    // The thread is back on the idle stack before the next message.
    std::this_thread::sleep_for(2ms);
  }
  const auto threads = runs.Get();
  // Five runs that share one thread id show every message reused the same thread.
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
  pool.Drain();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(HandlerPoolTest, ABlockedHandlerNeverHoldsUpTheNextMessages) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The latch opens only when all ten handlers block at the same time, so a pool that queued
  // messages behind a blocked one would hang here.
  std::latch all_started(10);
  HandlerPool pool(
      [&](Message) {
        all_started.count_down();
        released.wait();
      },
      nullptr, 10s);
  for (int i = 0; i < 10; ++i) pool.Submit(Numbered(i));
  // Ten handlers are running at once, each on its own thread.
  all_started.wait();
  EXPECT_EQ(pool.Threads(), 10u);
  release.set_value();
  pool.Drain();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(HandlerPoolTest, IdleThreadsEndAndThePoolStillRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> handled{0};
  HandlerPool pool(
      [&](Message m) {
        ++handled;
        ++running;
        if (m.request_id == "block") released.wait();
        --running;
      },
      nullptr, 100ms);
  // Both messages block, so the second cannot reuse the first thread and a second one starts.
  pool.Submit(Message{"t", "block", "", ""});
  pool.Submit(Message{"t", "block", "", ""});
  while (running.load() < 2) std::this_thread::yield();
  release.set_value();
  while (running.load() > 0) std::this_thread::yield();
  // Both threads idle out; the pool is empty again.
  for (int i = 0; i < 200 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // And it still runs messages afterwards.
  pool.Submit(Numbered(1));
  // The Submit above found the pool empty and had to start a new thread, so handled counts all
  // three messages.
  pool.Drain();
  EXPECT_EQ(handled.load(), 3);
}

TEST(HandlerPoolTest, DrainWaitsForRunningHandlersAndExceptionsAreReported) {
  std::vector<std::string> reports;
  std::mutex mu;
  std::atomic<int> finished{0};
  HandlerPool pool(
      [&](Message m) {
        // The sleep keeps both handlers running when Drain starts, so finished being 2 shows that
        // Drain waited for them.
        std::this_thread::sleep_for(50ms);
        ++finished;
        if (m.request_id == "throw") throw std::runtime_error("boom");
      },
      [&](const Error& e) {
        std::lock_guard lock(mu);
        reports.push_back(e.message());
      },
      10s);
  pool.Submit(Numbered(1));
  pool.Submit(Message{"t", "throw", "", ""});
  pool.Drain();
  EXPECT_EQ(finished.load(), 2);
  // Only the throwing handler reports, its exception text following the prefix.
  EXPECT_EQ(reports, std::vector<std::string>{"message handler: boom"});
  // Usable again after a drain.
  pool.Submit(Numbered(2));
  pool.Drain();
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace fl::relay
