#include "session/output_writer.h"

#include <poll.h>
#include <sys/stat.h>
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

#include "platform/append_file.h"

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

void OutputWriter::WakeThrough(asio::any_io_executor loop) {
  {
    std::lock_guard lock(mu_);
    loop_ = std::move(loop);
    // A wake-up posted through the old loop may never come.
    wake_posted_ = false;
  }
  cv_.notify_one();
}

void OutputWriter::Push(int fd, std::string bytes) {
  if (bytes.empty()) return;
  bool wake_now = false;
  bool post = false;
  {
    std::unique_lock lock(mu_);
    // A regular file takes a write at once and never stops reading: with
    // nothing of its own waiting, it is written here, which spares the
    // writer's hand-offs (a thousand a second under load).
    const Kind kind = KindOf(fd);
    if (queue_.empty() && !writing_ && kind.regular && !Failed(fd)) {
      writing_ = true;
      lock.unlock();
      const int err = Write(fd, kind, {bytes});
      const bool ok = err == 0;
      lock.lock();
      writing_ = false;
      if (!ok) failed_.push_back(fd);
      if (queue_.empty()) flushed_cv_.notify_all();
      if (!queue_.empty() && sleeping_) wake_now = true;
      lock.unlock();
      if (!ok && on_failure_) on_failure_(fd, err);
      if (wake_now) cv_.notify_one();
      return;
    }
    queued_ += bytes.size();
    queue_.push_back(Item{fd, std::move(bytes)});
    // A writer at work takes the new item without a wake-up; a sleeping one
    // is woken once this turn of the loop has queued all it has.
    if (sleeping_ && !wake_posted_ && !writing_) {
      if (loop_) {
        wake_posted_ = true;
        post = true;
      } else {
        wake_now = true;
      }
    }
  }
  if (wake_now) cv_.notify_one();
  if (post) {
    asio::post(loop_, [this] {
      {
        std::lock_guard lock(mu_);
        wake_posted_ = false;
      }
      cv_.notify_one();
    });
  }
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

OutputWriter::Kind OutputWriter::KindOf(int fd) {
  for (const auto& [known, kind] : kinds_) {
    if (known == fd) return kind;
  }
  struct stat st {};
  Kind kind;
  kind.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  kind.appended = kind.regular && platform::IsAppendedFile(fd);
  kinds_.emplace_back(fd, kind);
  return kind;
}

bool OutputWriter::Failed(int fd) const {
  return std::find(failed_.begin(), failed_.end(), fd) != failed_.end();
}

void OutputWriter::Flush() {
  WakeThrough({});
  std::unique_lock lock(mu_);
  flushed_cv_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void OutputWriter::NotifyRoomLocked(std::vector<std::function<void()>>& wake) {
  if (queued_ < bound_ && !room_waiters_.empty()) wake.swap(room_waiters_);
}

int OutputWriter::Write(int fd, Kind kind, const std::vector<std::string>& chunks) {
  if (kind.appended) return platform::AppendWhole(fd, chunks);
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
      return errno;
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
  return 0;
}

void OutputWriter::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    sleeping_ = true;
    cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    sleeping_ = false;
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
    const Kind kind = KindOf(fd);
    writing_ = true;
    lock.unlock();
    const int err = failed_before ? 0 : Write(fd, kind, batch);
    const bool failed_now = err != 0;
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
