// Whole files: reading one, replacing one atomically, and an advisory lock
// that serialises the read-modify-write of cooperating processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/owned_descriptor.h"

namespace fl::platform {

// "op path: reason", the reason in lower case as the platform words it.
Error OsError(std::string_view op, const std::string& path, int err);

// Creates `dir` and its missing parents with `mode`. Something other than a
// directory in the way is "mkdir <prefix>: not a directory".
Status MakeDirs(const std::string& dir, mode_t mode);

// Gives the directory `mode` when it has another: the files it holds stay
// private even if someone loosened it. Best effort; where the platform has
// no permission bits (Windows, whose per-user folders are private) it does
// nothing.
void RestrictDirMode(const std::string& dir, mode_t mode);

// Whether nothing is at `path`: its status query says it does not exist.
// Any other failure counts as something being there.
bool IsMissing(const std::string& path);

// Whether the status of `path` can be queried: something is there.
bool Exists(const std::string& path);

// Whether `fd` is open on a regular file.
bool IsRegularFile(int fd);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// The file a path names once symbolic links are followed (the path itself
// when it is no link). A dangling link gives the missing file it points to.
Result<std::string> ResolveLinks(const std::string& path);

// The steps of ReplaceFile, for tests that make one of them fail.
enum class ReplaceStep { kCreate, kWrite, kSync, kRename };
// Returns the errno with which `step` should fail, or 0 to let it run.
using ReplaceFault = std::function<int(ReplaceStep step)>;

// Replaces the file at `path` with `data`: a temporary file with `mode` in
// the same folder is written, flushed to disk and renamed over the old one,
// so a reader sees either the whole old or the whole new content. A
// symbolic link at `path` stays a link and the file it points to is
// replaced. On any failure the temporary file is removed and the old file
// is left as it was; the error names `path` and the failed step.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                   const ReplaceFault& fault = {});

// The temporary files of ReplaceFile(path) that are there now: regular files
// named as it names them, beside the file `path` names once links are
// followed. A replace that ran to its end leaves none; one that was killed
// leaves its file, a whole or partial copy of the content.
Result<std::vector<std::string>> ListTempFiles(const std::string& path);

// Removes the files ListTempFiles(path) finds; a link or a directory of that
// name is left alone, and no link is followed. Only while holding the lock
// under which every ReplaceFile of `path` runs: a replace in progress
// elsewhere would lose its temporary file.
Status RemoveTempFiles(const std::string& path);

// An exclusive advisory lock (flock) on a lock file, held until destroyed.
// Processes that take it before a read-modify-write of a file never
// interleave those. The lock file is created empty with mode 0600 and left
// in place: removing it would let two processes lock different files.
class FileLock {
 public:
  // Blocks until the lock on `lock_path` is held.
  static Result<FileLock> Acquire(const std::string& lock_path);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock() = default;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  OwnedDescriptor fd_;
};

}  // namespace fl::platform
