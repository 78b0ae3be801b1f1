/*
 * Copies a child's standard output from a pipe into a file on a reading thread that can be parked
 * on demand. The constructor makes the pipe, an eventfd and an empty copy file. The caller hands
 * write_fd() to the child and then calls Start, which drops the local writing end and launches
 * Run. Run polls the pipe and the eventfd together. Pause and the destructor set flags under mu_
 * and post to the eventfd, so a blocked poll returns and the flags are checked again. cv_ reports
 * the parked and ended states back to callers.
 */
#include "pipe_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>

#include "process.h"

namespace bench {

PipeReader::PipeReader(std::string copy_path) : copy_path_(std::move(copy_path)) {
  int fds[2];
  // Close-on-exec on both ends: the child gets the writing end through its
  // dup2 onto standard output only, so the pipe ends with that child.
  if (pipe2(fds, O_CLOEXEC) != 0) Die(std::string("pipe: ") + std::strerror(errno));
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) Die(std::string("eventfd: ") + std::strerror(errno));
  // Truncates the copy file now, so WaitFor never sees an earlier run's text and Run can open the
  // file in append mode.
  std::ofstream(copy_path_, std::ios::trunc);
}

PipeReader::~PipeReader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (int fd : {read_fd_, write_fd_, wake_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void PipeReader::Start() {
  // If this end stayed open, this process would still hold a writer when the child exits, so the
  // pipe would never reach end of file and Run's read would keep blocking.
  close(write_fd_);
  write_fd_ = -1;
  thread_ = std::thread([this] { Run(); });
}

void PipeReader::Pause() {
  std::unique_lock lock(mu_);
  paused_ = true;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // Returns once Run has parked or has already ended; the ended_ test keeps Pause from waiting
  // forever when the pipe closed first.
  cv_.wait(lock, [&] { return parked_ || ended_; });
}

void PipeReader::Resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

size_t PipeReader::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::optional<PipeReader::Clock::time_point> PipeReader::LastRead() const {
  std::lock_guard lock(mu_);
  return last_read_;
}

bool PipeReader::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ReadFile(copy_path_).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void PipeReader::Run() {
  std::ofstream copy(copy_path_, std::ios::binary | std::ios::app);
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (paused_ && !stopping_) {
        parked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !paused_ || stopping_; });
        parked_ = false;
      }
      if (stopping_) break;
    }
    pollfd p[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[1].revents & POLLIN) != 0) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
      continue;  // look at paused_ and stopping_ again
    }
    if (p[0].revents == 0) continue;
    const ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read is end of file, meaning every writer has closed; a failed read also ends
    // the thread.
    if (n <= 0) break;
    copy.write(buf, n);
    copy.flush();
    std::lock_guard lock(mu_);
    bytes_ += static_cast<size_t>(n);
    last_read_ = Clock::now();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace bench
