// The threads that run message handlers. Each message runs on a thread of
// its own, so a slow handler never holds up later messages and the number
// running at once is never limited; starting a thread per message cost
// more than the rest of a delivery, so threads are kept for reuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "relay/message.h"

namespace fl::relay {

class HandlerPool {
 public:
  using Task = std::function<void(Message)>;
  using Report = std::function<void(const Error&)>;

  // `task` runs each message; `report` receives failures to start a thread
  // and exceptions from `task`. A thread idle for `idle` ends.
  HandlerPool(Task task, Report report, std::chrono::milliseconds idle);
  // Drains the pool.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `m` on the thread that became idle last (its stack and caches are
  // the warmest), or on a new thread when none is idle.
  void Submit(Message m);

  // Waits until every submitted message has been handled, then ends and
  // joins every thread. The pool can be used again afterwards.
  void Drain();

  // Threads alive now.
  size_t Threads() const;

 private:
  struct Worker;
  void Loop(Worker* w);

  const Task task_;
  const Report report_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable changed_;             // a message was handled or a thread ended
  std::list<std::unique_ptr<Worker>> workers_;  // live threads
  std::vector<Worker*> idle_;                   // idle ones, most recent last
  std::vector<std::unique_ptr<Worker>> ended_;  // ended threads to join
  size_t busy_ = 0;                             // messages submitted and not yet handled
  bool stopping_ = false;                       // Drain is ending the threads
};

}  // namespace fl::relay
