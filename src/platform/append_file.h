// Files that records are appended to, one line at a time, and read back
// line by line: opened without ever blocking, and never left with a line
// cut short.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "base/error.h"
#include "platform/owned_descriptor.h"

namespace fl::platform {

// A file open for appending, closed when destroyed.
class AppendFile {
 public:
  // Opens `path` for appending, creating it with `mode` when missing. Only
  // a regular file or /dev/null is taken, as the open descriptor shows:
  // anything else (a FIFO, which could hold every write, a device, a
  // socket) is refused, and the open itself never waits for a reader. When
  // the file's last line has no line break, one is appended first, so
  // that what follows starts on a line of its own. The error is the reason
  // alone ("not a regular file", or the C library's text), for the caller
  // to name the file.
  static Result<AppendFile> Open(const std::string& path, mode_t mode);

  AppendFile(AppendFile&& other) noexcept = default;
  AppendFile& operator=(AppendFile&& other) noexcept = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() = default;

  // The descriptor, owned by this object.
  int fd() const { return fd_.get(); }

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  OwnedDescriptor fd_;
};

// Whether `fd` is a regular file open for appending, which AppendWhole
// can write.
bool IsAppendedFile(int fd);

// Writes all of `chunks` to `fd` (waiting when a non-blocking descriptor is
// full). Returns 0, or the errno of the failure.
int WriteAll(int fd, std::span<const std::string> chunks);

// Appends `chunks` to `fd`, a regular file open for appending, each chunk
// whole or not at all: when a write fails, the file is cut back to the end
// of the last chunk written whole (unless another writer has appended
// since). Returns 0, or the errno of the failure.
int AppendWhole(int fd, std::span<const std::string> chunks);

}  // namespace fl::platform
