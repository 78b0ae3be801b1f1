#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/std_descriptors.h"
#include "platform/temp_names.h"

namespace fl::platform {

namespace {

// The longest chain of links followed, as the kernel's own limit.
constexpr int kMaxLinks = 40;

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Calls `found(dir_fd, dir, name)` for each regular file in the target's
// folder named as a temporary file of it. Entries are looked at without
// following links. Stops at the first error `found` returns.
Status ForEachTempFile(const std::string& path,
                       const std::function<Status(int dir_fd, const std::string& dir,
                                                  const std::string& name)>& found) {
  auto target = ResolveLinks(path);
  if (!target) return target.error();
  const std::string dir = DirOf(*target);
  const std::string prefix = TempPrefix(*target);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return OsError("open", dir, err);
  }
  // Closes `fd` too.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, &::closedir);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return OsError("read", dir, errno);
      return Status::Ok();
    }
    const std::string name = e->d_name;
    if (!IsTempName(name, prefix)) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (Status s = found(fd, dir, name); !s) return s;
  }
}

// Closes the descriptor and removes the temporary file unless committed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the errno of a failed close, else 0.
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }
  void Commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

// Makes the rename itself durable. Best effort: some file systems refuse
// to sync a directory, and the new content is complete either way.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return OsError("mkdir", prefix, ENOTDIR);
      continue;
    }
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return OsError("mkdir", prefix, errno);
    }
  }
  return Status::Ok();
}

void RestrictDirMode(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != mode) {
    ::chmod(dir.c_str(), mode);
  }
}

bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return OsError("readlink", current, errno);
    if (static_cast<size_t>(n) >= buf.size()) continue;  // grew meanwhile: read again
    std::string target(buf.data(), static_cast<size_t>(n));
    current = target.front() == '/' ? target : DirOf(current) + "/" + target;
  }
  return OsError("open", path, ELOOP);
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                   const ReplaceFault& fault) {
  auto target = ResolveLinks(path);
  if (!target) return target.error();
  auto injected = [&](ReplaceStep step) { return fault ? fault(step) : 0; };

  // mkostemp's X's are the random letters and digits.
  std::string tmpl =
      DirOf(*target) + "/" + TempPrefix(*target) + std::string(kTempRandomChars, 'X');
  if (int err = injected(ReplaceStep::kCreate); err != 0) return OsError("create", path, err);
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return OsError("create", path, errno);
  TempFile tmp(fd, tmpl);

  // The mode is set before any byte is written, so the content never sits
  // in a file that others can read.
  if (::fchmod(tmp.fd(), mode) != 0) return OsError("chmod", path, errno);
  // An injected write failure strikes halfway, as a full disk does, to show
  // that a partly written temporary file never replaces the old one.
  const std::string_view first = data.substr(0, data.size() / 2);
  if (int err = WriteBytes(tmp.fd(), first); err != 0) return OsError("write", path, err);
  if (int err = injected(ReplaceStep::kWrite); err != 0) return OsError("write", path, err);
  if (int err = WriteBytes(tmp.fd(), data.substr(first.size())); err != 0) {
    return OsError("write", path, err);
  }
  if (int err = injected(ReplaceStep::kSync); err != 0) return OsError("sync", path, err);
  if (::fsync(tmp.fd()) != 0) return OsError("sync", path, errno);
  if (int err = tmp.Close(); err != 0) return OsError("close", path, err);
  if (int err = injected(ReplaceStep::kRename); err != 0) return OsError("rename", path, err);
  if (::rename(tmp.path().c_str(), target->c_str()) != 0) return OsError("rename", path, errno);
  tmp.Commit();
  SyncDir(DirOf(*target));
  return Status::Ok();
}

Result<std::vector<std::string>> ListTempFiles(const std::string& path) {
  std::vector<std::string> out;
  Status s = ForEachTempFile(path, [&](int, const std::string& dir, const std::string& name) {
    out.push_back(dir + "/" + name);
    return Status::Ok();
  });
  if (!s) return s.error();
  return out;
}

Status RemoveTempFiles(const std::string& path) {
  // Without AT_REMOVEDIR unlinkat never removes a directory, and a link put
  // in the file's place since it was looked at goes itself, not its target.
  auto remove = [](int dir_fd, const std::string& dir, const std::string& name) -> Status {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return OsError("remove", dir + "/" + name, errno);
    }
    return Status::Ok();
  };
  return ForEachTempFile(path, remove);
}

Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return OsError("lock", lock_path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return OsError("lock", lock_path, err);
  }
  return FileLock(fd);
}

}  // namespace fl::platform
