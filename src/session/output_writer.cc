#include "session/output_writer.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <optional>

#include "platform/append_file.h"
#include "platform/file.h"

namespace fl::session {

namespace asio = boost::asio;

namespace {

// Items of one descriptor written together with one writev.
constexpr size_t kMaxBatch = 64;

}  // namespace

// One descriptor's queue and the thread that writes it.
struct OutputWriter::Lane {
  Lane(int fd_in, bool regular_in, bool appended_in)
      : fd(fd_in), regular(regular_in), appended(appended_in) {}

  const int fd;
  // A regular file takes a write at once and never stops reading.
  const bool regular;
  // A regular file open for appending: blocks go in whole or not at all.
  const bool appended;
  std::deque<std::string> queue;
  size_t queued = 0;         // bytes in `queue`
  bool writing = false;      // a write is under way, outside the lock
  bool sleeping = false;     // the thread waits for work
  bool wake_posted = false;  // a wake-up is on its way through the loop
  bool failed = false;       // a write failed; what follows is dropped
  std::condition_variable_any work;
  std::jthread thread;  // last: it ends before the rest goes
};

OutputWriter::OutputWriter(size_t bound, FailureHandler on_failure)
    : bound_(bound), on_failure_(std::move(on_failure)) {}

OutputWriter::~OutputWriter() {
  // Every thread is asked first, so that none waits for another's reader;
  // all are joined before any lane goes, as each looks at all of them.
  for (auto& lane : lanes_) lane->thread.request_stop();
  for (auto& lane : lanes_) lane->thread.join();
}

OutputWriter::Lane& OutputWriter::LaneOf(int fd) {
  for (auto& lane : lanes_) {
    if (lane->fd == fd) return *lane;
  }
  const bool regular = platform::IsRegularFile(fd);
  auto lane = std::make_unique<Lane>(fd, regular, regular && platform::IsAppendedFile(fd));
  Lane& made = *lane;
  // The thread waits for mu_, held by the caller, before it looks at anything.
  made.thread = std::jthread([this, &made](std::stop_token stop) { Run(made, stop); });
  lanes_.push_back(std::move(lane));
  return made;
}

void OutputWriter::WakeThrough(asio::any_io_executor loop) {
  std::vector<Lane*> lanes;
  {
    std::lock_guard lock(mu_);
    loop_ = std::move(loop);
    for (auto& lane : lanes_) {
      // A wake-up posted through the old loop may never come.
      lane->wake_posted = false;
      lanes.push_back(lane.get());
    }
  }
  for (Lane* lane : lanes) lane->work.notify_one();
}

void OutputWriter::Push(int fd, std::string bytes) {
  if (bytes.empty()) return;
  bool wake_now = false;
  bool post = false;
  std::unique_lock lock(mu_);
  Lane& lane = LaneOf(fd);
  // With nothing of its own waiting, a regular file is written here, which
  // spares the thread's hand-offs (a thousand a second under load).
  if (lane.regular && lane.queue.empty() && !lane.writing && !lane.failed) {
    lane.writing = true;
    lock.unlock();
    const int err = Write(lane, {bytes});
    lock.lock();
    lane.writing = false;
    if (err != 0) lane.failed = true;
    if (IdleLocked()) flushed_cv_.notify_all();
    wake_now = !lane.queue.empty() && lane.sleeping;
    lock.unlock();
    if (err != 0 && on_failure_) on_failure_(fd, err);
    if (wake_now) lane.work.notify_one();
    return;
  }
  lane.queued += bytes.size();
  lane.queue.push_back(std::move(bytes));
  // A thread at work takes the new item without a wake-up; a sleeping one
  // is woken once this turn of the loop has queued all it has.
  if (lane.sleeping && !lane.wake_posted && !lane.writing) {
    if (loop_) {
      lane.wake_posted = true;
      post = true;
    } else {
      wake_now = true;
    }
  }
  lock.unlock();
  if (wake_now) lane.work.notify_one();
  if (post) {
    asio::post(loop_, [this, &lane] {
      {
        std::lock_guard lock(mu_);
        lane.wake_posted = false;
      }
      lane.work.notify_one();
    });
  }
}

bool OutputWriter::HasRoomLocked() const {
  return !holding_ || std::all_of(lanes_.begin(), lanes_.end(),
                                  [&](const auto& lane) { return lane->queued < bound_; });
}

bool OutputWriter::IdleLocked() const {
  return std::all_of(lanes_.begin(), lanes_.end(),
                     [](const auto& lane) { return lane->queue.empty() && !lane->writing; });
}

bool OutputWriter::HasRoom() const {
  std::lock_guard lock(mu_);
  return HasRoomLocked();
}

size_t OutputWriter::Queued() const {
  std::lock_guard lock(mu_);
  size_t queued = 0;
  for (const auto& lane : lanes_) queued += lane->queued;
  return queued;
}

asio::awaitable<void> OutputWriter::Room(asio::any_io_executor ex) {
  if (HasRoom()) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ex](auto handler) {
        auto shared = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto ready = [ex, shared] {
          asio::post(ex, [shared] {
            if (*shared) {
              auto h = std::move(**shared);
              shared->reset();
              std::move(h)();
            }
          });
        };
        std::unique_lock lock(mu_);
        if (HasRoomLocked()) {
          lock.unlock();
          ready();
          return;
        }
        room_waiters_.push_back(std::move(ready));
      },
      asio::use_awaitable);
}

void OutputWriter::StopHolding() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    wake.swap(room_waiters_);
  }
  for (auto& w : wake) w();
}

void OutputWriter::Flush() {
  WakeThrough({});
  std::unique_lock lock(mu_);
  flushed_cv_.wait(lock, [&] { return IdleLocked(); });
}

void OutputWriter::NotifyRoomLocked(std::vector<std::function<void()>>& wake) {
  if (!room_waiters_.empty() && HasRoomLocked()) wake.swap(room_waiters_);
}

int OutputWriter::Write(const Lane& lane, const std::vector<std::string>& blocks) {
  if (lane.appended) return platform::AppendWhole(lane.fd, blocks);
  return platform::WriteAll(lane.fd, blocks);
}

void OutputWriter::Run(Lane& lane, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    lane.sleeping = true;
    // Not while Push writes the lane's descriptor itself: order is kept.
    lane.work.wait(lock, stop, [&] { return !lane.queue.empty() && !lane.writing; });
    lane.sleeping = false;
    if (lane.queue.empty() || lane.writing) {
      if (stop.stop_requested() && lane.queue.empty()) return;
      continue;
    }
    // A run of items goes out with one writev.
    std::vector<std::string> batch;
    size_t bytes = 0;
    while (!lane.queue.empty() && batch.size() < kMaxBatch) {
      bytes += lane.queue.front().size();
      batch.push_back(std::move(lane.queue.front()));
      lane.queue.pop_front();
    }
    const bool failed_before = lane.failed;
    lane.writing = true;
    lock.unlock();
    const int err = failed_before ? 0 : Write(lane, batch);
    if (err != 0 && on_failure_) on_failure_(lane.fd, err);
    lock.lock();
    lane.writing = false;
    if (err != 0) lane.failed = true;
    lane.queued -= bytes;
    std::vector<std::function<void()>> wake;
    NotifyRoomLocked(wake);
    if (IdleLocked()) flushed_cv_.notify_all();
    if (!wake.empty()) {
      lock.unlock();
      for (auto& w : wake) w();
      lock.lock();
    }
  }
}

}  // namespace fl::session
