#include "platform/append_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/append_file_os.h"

namespace fl::platform {

namespace {

constexpr char kNotRegular[] = "not a regular file";

bool IsDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         null.st_rdev == st.st_rdev;
}

// Whether the last byte of a regular file of `size` bytes is a line break;
// true when it cannot be read (a file open for writing only).
bool EndsWithLineBreak(int fd, off_t size) {
  if (size == 0) return true;
  char last = '\n';
  while (::pread(fd, &last, 1, size - 1) < 0) {
    if (errno != EINTR) return true;
  }
  return last == '\n';
}

}  // namespace

Result<AppendFile> AppendFile::Open(const std::string& path, mode_t mode) {
  // Non-blocking, so that a FIFO's open never waits for a reader; on a
  // regular file and /dev/null the flag changes nothing. Read access, where
  // the file grants it, is only for a look at its last byte.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | kFlags, mode);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | kFlags, mode);
  if (fd < 0) {
    // What a FIFO without a reader, or a socket, answers.
    if (errno == ENXIO) return Error(kNotRegular);
    return Error(std::strerror(errno));
  }
  AppendFile file(fd);
  // Checked on the descriptor: the path may name something else by now.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(std::strerror(errno));
  if (IsDevNull(st)) return file;
  if (!S_ISREG(st.st_mode)) return Error(kNotRegular);
  if (!EndsWithLineBreak(fd, st.st_size)) {
    static const std::string kLineBreak = "\n";
    if (int err = AppendWhole(fd, {&kLineBreak, 1}); err != 0) return Error(std::strerror(err));
  }
  return file;
}

bool IsAppendedFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

namespace append_file_os {

Written WriteChunks(int fd, std::span<const std::string> chunks) {
  Written w;
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (const auto& c : chunks) iov.push_back(iovec{const_cast<char*>(c.data()), c.size()});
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
      w.error = errno;
      return w;
    }
    w.bytes += static_cast<size_t>(n);
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
      w.whole = w.bytes - left;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return w;
}

int FileSize(int fd, int64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  *size = st.st_size;
  return 0;
}

void CutBack(int fd, int64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0 && errno == EINTR) {
  }
}

}  // namespace append_file_os

}  // namespace fl::platform
