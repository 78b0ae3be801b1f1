// The one writer of a session's output: standard output and the events
// file are written by threads of their own, one per descriptor, so that a
// terminal or pipe that stops reading never holds up the relay, nor the
// other output. Blocks keep their order and are each written whole. Each
// descriptor's queue is bounded in bytes; producers on the event loop wait
// for room in all of them before they start something new, so memory stays
// bounded however long a reader stalls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fl::session {

class OutputWriter {
 public:
  // Reports a descriptor that failed (after which its bytes are dropped);
  // runs on the thread that wrote, once per descriptor.
  using FailureHandler = std::function<void(int fd, int err)>;

  // Bytes queued for one descriptor before Room waits.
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
  // Whether every descriptor's queue is below the bound (or holding stopped).
  bool HasRoom() const;
  // Completes on `ex` once every descriptor's queue is below the bound.
  boost::asio::awaitable<void> Room(boost::asio::any_io_executor ex);
  // From now on Room completes at once, also for those waiting: a session
  // that shuts down must not wait for a reader that has stopped reading.
  void StopHolding();
  // Waits until everything queued so far has been written or dropped.
  void Flush();
  // Bytes queued and not yet written, for all descriptors.
  size_t Queued() const;

 private:
  struct Lane;

  // The lane of `fd`, made with its thread on first use; with mu_ held.
  Lane& LaneOf(int fd);
  void Run(Lane& lane, std::stop_token stop);
  // Writes a run of blocks to the lane's descriptor; 0 or the errno of the
  // failure.
  static int Write(const Lane& lane, const std::vector<std::string>& blocks);
  // HasRoom with mu_ held.
  bool HasRoomLocked() const;
  // Whether nothing is queued or being written; with mu_ held.
  bool IdleLocked() const;
  void NotifyRoomLocked(std::vector<std::function<void()>>& wake);

  const size_t bound_;
  FailureHandler on_failure_;
  mutable std::mutex mu_;
  std::condition_variable flushed_cv_;  // every queue became empty
  boost::asio::any_io_executor loop_;
  bool holding_ = true;  // Room waits for the queues to go below the bound
  std::vector<std::function<void()>> room_waiters_;
  // Last: their threads end before what they use goes.
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace fl::session
