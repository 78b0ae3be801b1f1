/*
 * Runs each submitted message on its own thread, reusing threads that wait on an idle stack, with
 * all shared state guarded by mu_. Submit hands the message to the most recently idled Worker or
 * starts a new thread. Loop runs the task, counts it off busy_, then waits up to idle_time_ for
 * another job. Drain waits until busy_ is zero, ends every thread, joins them all, then makes the
 * pool usable again.
 */
#include "relay/handler_pool.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

namespace fl::relay {

struct HandlerPool::Worker {
  std::condition_variable wake;
  std::optional<Message> job;  // guarded by mu_
  std::thread thread;
};

HandlerPool::HandlerPool(Task task, Report report, std::chrono::milliseconds idle)
    : task_(std::move(task)), report_(std::move(report)), idle_time_(idle) {}

HandlerPool::~HandlerPool() {
  Drain();
}

void HandlerPool::Submit(Message m) {
  std::vector<std::unique_ptr<Worker>> ended;
  Worker* woken = nullptr;
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    // Threads that ended since the last call are taken out here and joined once the lock is
    // released, so a Worker is freed only after its thread has returned.
    ended.swap(ended_);
    ++busy_;
    if (!idle_.empty()) {
      woken = idle_.back();
      idle_.pop_back();
      woken->job = std::move(m);
    } else {
      auto w = std::make_unique<Worker>();
      w->job = std::move(m);
      Worker* raw = w.get();
      try {
        // The lock is held until the worker is registered; the thread takes
        // the lock only after its first message.
        raw->thread = std::thread([this, raw] { Loop(raw); });
        workers_.push_back(std::move(w));
      } catch (const std::system_error& e) {
        // Undo the count, or Drain would wait forever for a message that never runs.
        --busy_;
        failure = Error(std::string("start message handler: ") + e.what());
      }
    }
  }
  // Outside the lock: the woken thread does not block on it at once.
  if (woken != nullptr) woken->wake.notify_one();
  for (auto& w : ended) w->thread.join();
  if (failure) {
    if (report_) report_(*failure);
    std::lock_guard lock(mu_);
    // Drain may be waiting for busy_ to reach zero, and the decrement above gave it no
    // notification.
    changed_.notify_all();
  }
}

void HandlerPool::Loop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    Message m = std::move(*w->job);
    w->job.reset();
    lock.unlock();
    try {
      task_(std::move(m));
    } catch (const std::exception& e) {
      if (report_) report_(Error(std::string("message handler: ") + e.what()));
    } catch (...) {
      if (report_) report_(Error("message handler: unknown failure"));
    }
    lock.lock();
    // Counted off only after the task returns, so Drain's wait for zero covers handlers that are
    // still running.
    --busy_;
    changed_.notify_all();
    if (stopping_) break;
    idle_.push_back(w);
    w->wake.wait_for(lock, idle_time_, [&] { return w->job.has_value() || stopping_; });
    if (!w->job) {
      // Timed out or stopping: leave the idle stack, wherever this one is.
      if (auto it = std::find(idle_.begin(), idle_.end(), w); it != idle_.end()) idle_.erase(it);
      break;
    }
  }
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [w](const std::unique_ptr<Worker>& p) { return p.get() == w; });
  // A thread cannot join itself, so its Worker moves to ended_ and stays alive until Submit or
  // Drain joins it.
  ended_.push_back(std::move(*it));
  workers_.erase(it);
  changed_.notify_all();
}

void HandlerPool::Drain() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return busy_ == 0; });
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  for (;;) {
    std::vector<std::unique_ptr<Worker>> ended;
    ended.swap(ended_);
    if (!ended.empty()) {
      lock.unlock();
      for (auto& w : ended) w->thread.join();
      lock.lock();
      continue;
    }
    if (workers_.empty()) break;
    changed_.wait(lock);
  }
  // Cleared so that threads started by later Submits go idle and time out as usual again.
  stopping_ = false;
}

size_t HandlerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace fl::relay
