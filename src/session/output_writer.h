// The one writer of a session's output: standard output and the events
// file are written by a thread of their own, so that a terminal or pipe that
// stops reading never holds up the relay. Blocks keep their order and are
// each written whole. The queue is bounded in bytes; producers on the event
// loop wait for room before they start something new, so memory stays
// bounded however long the reader stalls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fl::session {

class OutputWriter {
 public:
  // Reports a descriptor that failed (after which its bytes are dropped);
  // runs on the writer's thread, once per descriptor.
  using FailureHandler = std::function<void(int fd, int err)>;

  // Bytes queued before Room waits.
  static constexpr size_t kDefaultBound = 4u << 20;

  explicit OutputWriter(size_t bound = kDefaultBound, FailureHandler on_failure = {});
  // Writes what is queued (unless its descriptor failed), then ends the thread.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Wakes the writer through `loop` from now on: once per turn of the loop
  // rather than once per block, however many blocks a turn queues. Without
  // a loop (the default, and an empty executor) each Push that finds the
  // writer asleep wakes it at once. Only while `loop` runs.
  void WakeThrough(boost::asio::any_io_executor loop);

  // Queues `bytes` for `fd`; never blocks, and accepts past the bound (the
  // bound is kept by producers that wait for Room). A regular file open for
  // appending takes each block whole or not at all.
  void Push(int fd, std::string bytes);
  // Whether the queue is below its bound.
  bool HasRoom() const;
  // Completes on `ex` once the queue is below its bound.
  boost::asio::awaitable<void> Room(boost::asio::any_io_executor ex);
  // Waits until everything queued so far has been written or dropped.
  void Flush();
  // Bytes queued and not yet written.
  size_t Queued() const;

 private:
  struct Item {
    int fd;
    std::string bytes;
  };

  // How a descriptor takes writes.
  struct Kind {
    bool regular = false;   // a regular file
    bool appended = false;  // a regular file open for appending
  };

  void Run(std::stop_token stop);
  // Writes a run of items for one descriptor; 0 or the errno of the failure.
  static int Write(int fd, Kind kind, const std::vector<std::string>& chunks);
  void NotifyRoomLocked(std::vector<std::function<void()>>& wake);
  // The kind of `fd` (asked once per descriptor); with mu_ held.
  Kind KindOf(int fd);
  // Whether writing to `fd` has failed; with mu_ held.
  bool Failed(int fd) const;

  const size_t bound_;
  FailureHandler on_failure_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;      // work for the thread
  std::condition_variable flushed_cv_;  // the queue became empty
  std::deque<Item> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool sleeping_ = false;     // the thread waits for work
  bool wake_posted_ = false;  // a wake-up is on its way through the loop
  boost::asio::any_io_executor loop_;
  std::vector<int> failed_;
  std::vector<std::pair<int, Kind>> kinds_;
  std::vector<std::function<void()>> room_waiters_;
  std::jthread thread_;
};

}  // namespace fl::session
