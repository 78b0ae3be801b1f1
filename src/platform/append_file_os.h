// What WriteAll and AppendWhole (append_file.cc) ask of the operating
// system, in append_file_posix.cc and append_file_win.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fl::platform::append_file_os {

// What a run of writes wrote: the errno that ended it (0: all of it), every
// byte written, and the bytes of the chunks written in full.
struct Written {
  int error = 0;
  size_t bytes = 0;
  size_t whole = 0;
};

// Writes `chunks` to `fd` in order, waiting when a non-blocking descriptor
// is full, until all are written or a write fails.
Written WriteChunks(int fd, std::span<const std::string> chunks);

// The size of the file open on `fd`, into `size`. Returns 0, or the errno.
int FileSize(int fd, int64_t* size);

// Cuts the file open on `fd` back to `size` bytes; best effort.
void CutBack(int fd, int64_t size);

}  // namespace fl::platform::append_file_os
