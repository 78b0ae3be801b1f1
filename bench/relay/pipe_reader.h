// The reading end of a child's standard output, read on a thread of its own
// into a file, that can stop reading on demand: a terminal whose user has
// paused it, or a `| less` left waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace bench {

class PipeReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Makes the pipe; what is read is appended to the file `copy_path`.
  explicit PipeReader(std::string copy_path);
  // Stops reading and closes both ends.
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // The writing end, for the child's standard output.
  int write_fd() const { return write_fd_; }
  // Closes the writing end here (once the child holds it) and starts
  // reading: the pipe then ends when the child does.
  void Start();
  // Stops reading; returns once the thread reads no more.
  void Pause();
  // Reads again.
  void Resume();

  // Bytes read so far.
  size_t Bytes() const;
  // When the most recent read got bytes; nullopt before the first.
  std::optional<Clock::time_point> LastRead() const;
  // Waits until the bytes read so far contain `text`; false after `limit`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  void Run();

  const std::string copy_path_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: wakes the thread from poll

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool parked_ = false;  // the thread has seen paused_ and waits
  bool stopping_ = false;
  bool ended_ = false;  // end of the pipe, or a failed read
  size_t bytes_ = 0;
  std::optional<Clock::time_point> last_read_;
  std::thread thread_;
};

}  // namespace bench
