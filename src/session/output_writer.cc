#include "session/output_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

namespace fl::session {

namespace asio = boost::asio;

namespace {

// Items of one descriptor written together with one writev.
constexpr size_t kMaxBatch = 64;

}  // namespace

OutputWriter::OutputWriter(size_t bound, FailureHandler on_failure)
    : bound_(bound),
      on_failure_(std::move(on_failure)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

OutputWriter::~OutputWriter() {
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void OutputWriter::Push(int fd, std::string bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mu_);
    queued_ += bytes.size();
    queue_.push_back(Item{fd, std::move(bytes)});
  }
  cv_.notify_one();
}

bool OutputWriter::HasRoom() const {
  std::lock_guard lock(mu_);
  return queued_ < bound_;
}

size_t OutputWriter::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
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
        if (queued_ < bound_) {
          lock.unlock();
          ready();
          return;
        }
        room_waiters_.push_back(std::move(ready));
      },
      asio::use_awaitable);
}

void OutputWriter::Flush() {
  std::unique_lock lock(mu_);
  flushed_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void OutputWriter::NotifyRoomLocked(std::vector<std::function<void()>>& wake) {
  if (queued_ < bound_ && !room_waiters_.empty()) wake.swap(room_waiters_);
}

bool OutputWriter::WriteAll(int fd, const std::vector<std::string>& chunks) {
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (const auto& c : chunks) {
    iov.push_back(iovec{const_cast<char*>(c.data()), c.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor someone made non-blocking: wait until it drains.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void OutputWriter::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) {
      if (stop.stop_requested()) return;
      continue;
    }
    // A run of items for one descriptor goes out with one writev.
    const int fd = queue_.front().fd;
    std::vector<std::string> batch;
    size_t bytes = 0;
    while (!queue_.empty() && queue_.front().fd == fd && batch.size() < kMaxBatch) {
      bytes += queue_.front().bytes.size();
      batch.push_back(std::move(queue_.front().bytes));
      queue_.pop_front();
    }
    const bool failed_before = std::find(failed_.begin(), failed_.end(), fd) != failed_.end();
    writing_ = true;
    lock.unlock();
    bool failed_now = false;
    int err = 0;
    if (!failed_before && !WriteAll(fd, batch)) {
      failed_now = true;
      err = errno;
    }
    if (failed_now && on_failure_) on_failure_(fd, err);
    lock.lock();
    writing_ = false;
    if (failed_now) failed_.push_back(fd);
    queued_ -= bytes;
    std::vector<std::function<void()>> wake;
    NotifyRoomLocked(wake);
    if (queue_.empty()) flushed_cv_.notify_all();
    if (!wake.empty()) {
      lock.unlock();
      for (auto& w : wake) w();
      lock.lock();
    }
  }
}

}  // namespace fl::session
