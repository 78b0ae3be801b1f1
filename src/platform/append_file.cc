#include "platform/append_file.h"

#include "platform/append_file_os.h"

namespace fl::platform {

int WriteAll(int fd, std::span<const std::string> chunks) {
  return append_file_os::WriteChunks(fd, chunks).error;
}

int AppendWhole(int fd, std::span<const std::string> chunks) {
  int64_t start = 0;
  if (const int err = append_file_os::FileSize(fd, &start); err != 0) return err;
  const append_file_os::Written w = append_file_os::WriteChunks(fd, chunks);
  // A part of a chunk is cut off, unless the file has grown by someone
  // else's hand meanwhile: then cutting would take their bytes.
  int64_t now = 0;
  if (w.error != 0 && w.bytes > w.whole && append_file_os::FileSize(fd, &now) == 0 &&
      now == start + static_cast<int64_t>(w.bytes)) {
    append_file_os::CutBack(fd, start + static_cast<int64_t>(w.whole));
  }
  return w.error;
}

}  // namespace fl::platform
