#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h names ReplaceFileW so; here it is this folder's function.
#undef ReplaceFile

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/random.h"
#include "platform/temp_names.h"
#include "platform/windows_text.h"

namespace fl::platform {

namespace {

size_t LastSeparator(const std::string& path) {
  return path.find_last_of("\\/");
}

std::string DirOf(const std::string& path) {
  const size_t sep = LastSeparator(path);
  if (sep == std::string::npos) return ".";
  if (sep == 0) return path.substr(0, 1);
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

Error WinError(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + WindowsErrorText(code));
}

// Closes a handle when it goes.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Every sharing mode: the program's own readers never stand in the way of
// a replace, nor of each other.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string JoinDir(const std::string& dir, const std::string& name) {
  if (!dir.empty() && IsPathSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

// Calls `found(path)` for each regular file in the target's folder named as
// a temporary file of it; links (reparse points) and folders are passed
// over. Stops at the first error `found` returns.
Status ForEachTempFile(const std::string& path,
                       const std::function<Status(const std::string& path)>& found) {
  const std::string dir = DirOf(path);
  const std::string prefix = TempPrefix(path);
  WIN32_FIND_DATAW data{};
  const HANDLE find = FindFirstFileW(Widen(JoinDir(dir, prefix + "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Status::Ok();
    return WinError("open", dir, err);
  }
  std::unique_ptr<void, BOOL (*)(HANDLE)> closer(find, &FindClose);
  do {
    const std::string name = Narrow(data.cFileName);
    constexpr DWORD kSkip = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!IsTempName(name, prefix) || (data.dwFileAttributes & kSkip) != 0) continue;
    if (Status s = found(JoinDir(dir, name)); !s) return s;
  } while (FindNextFileW(find, &data));
  const DWORD err = GetLastError();
  if (err != ERROR_NO_MORE_FILES) return WinError("read", dir, err);
  return Status::Ok();
}

// Six letters or digits for a temporary file's name.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kTempRandomChars] = {};
  (void)FillRandom(bytes);
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// Removes the temporary file unless committed, closing its handle first.
class TempFile {
 public:
  TempFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    h_.reset();
    if (!committed_) DeleteFileW(Widen(path_).c_str());
  }
  HANDLE handle() const { return h_.get(); }
  const std::string& path() const { return path_; }
  // Closes the handle; the Windows error of a failed close, else 0.
  DWORD Close() {
    HANDLE h = h_.release();
    return CloseHandle(h) ? 0 : GetLastError();
  }
  void Commit() { committed_ = true; }

 private:
  Handle h_;
  std::string path_;
  bool committed_ = false;
};

// Moves `from` over `to` in one step. A reader or a virus scanner that has
// the old file open without sharing its deletion makes the move fail for a
// moment; it is tried again for up to a second.
BOOL MoveOver(const std::wstring& from, const std::wstring& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return TRUE;
    }
    const DWORD err = GetLastError();
    if (attempt >= 20 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) {
      SetLastError(err);
      return FALSE;
    }
    Sleep(50);
  }
}

}  // namespace

Status MakeDirs(const std::string& dir, mode_t) {
  // The volume ("C:", "\\server\share") and the root are there already.
  size_t pos = 0;
  if (dir.size() >= 2 && dir[1] == ':') pos = 2;
  if (dir.size() >= 2 && IsPathSeparator(dir[0]) && IsPathSeparator(dir[1])) {
    pos = dir.find_first_of("\\/", 2);
    if (pos != std::string::npos) pos = dir.find_first_of("\\/", pos + 1);
    if (pos == std::string::npos) return Status::Ok();
  }
  while (pos != std::string::npos) {
    pos = dir.find_first_of("\\/", pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || IsPathSeparator(prefix.back())) continue;
    const std::wstring wide = Widen(prefix);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return OsError("mkdir", prefix, ENOTDIR);
      continue;
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return WinError("mkdir", prefix, GetLastError());
    }
  }
  return Status::Ok();
}

// The per-user folders the configuration lives in are private already, and
// files inherit that; there are no permission bits to restore.
void RestrictDirMode(const std::string&, mode_t) {}

bool IsMissing(const std::string& path) {
  if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsRegularFile(int fd) {
  const HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    return WinError("open", path, GetLastError());
  }
  std::string data;
  char buf[8192];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return WinError("read", path, GetLastError());
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// Links are left to Windows: a replace moves the new file over the path
// itself.
Result<std::string> ResolveLinks(const std::string& path) {
  return path;
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t,
                   const ReplaceFault& fault) {
  auto injected = [&](ReplaceStep step) { return fault ? fault(step) : 0; };
  if (int err = injected(ReplaceStep::kCreate); err != 0) return OsError("create", path, err);
  const std::string dir = DirOf(path);
  HANDLE raw = INVALID_HANDLE_VALUE;
  std::string tmp_path;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp_path = JoinDir(dir, TempPrefix(path) + RandomSuffix());
    raw = CreateFileW(Widen(tmp_path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) return WinError("create", path, GetLastError());
  TempFile tmp(raw, tmp_path);

  // An injected write failure strikes halfway, as a full disk does, to show
  // that a partly written temporary file never replaces the old one.
  const std::string_view first = data.substr(0, data.size() / 2);
  if (DWORD err = WriteToHandle(tmp.handle(), first); err != 0) return WinError("write", path, err);
  if (int err = injected(ReplaceStep::kWrite); err != 0) return OsError("write", path, err);
  if (DWORD err = WriteToHandle(tmp.handle(), data.substr(first.size())); err != 0) {
    return WinError("write", path, err);
  }
  if (int err = injected(ReplaceStep::kSync); err != 0) return OsError("sync", path, err);
  if (!FlushFileBuffers(tmp.handle())) return WinError("sync", path, GetLastError());
  if (DWORD err = tmp.Close(); err != 0) return WinError("close", path, err);
  if (int err = injected(ReplaceStep::kRename); err != 0) return OsError("rename", path, err);
  // The moved file keeps the hidden attribute of a temporary file; the
  // target shows as an ordinary one.
  SetFileAttributesW(Widen(tmp.path()).c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!MoveOver(Widen(tmp.path()), Widen(path))) return WinError("rename", path, GetLastError());
  tmp.Commit();
  return Status::Ok();
}

Result<std::vector<std::string>> ListTempFiles(const std::string& path) {
  std::vector<std::string> out;
  Status s = ForEachTempFile(path, [&](const std::string& found) {
    out.push_back(found);
    return Status::Ok();
  });
  if (!s) return s.error();
  return out;
}

Status RemoveTempFiles(const std::string& path) {
  return ForEachTempFile(path, [](const std::string& found) -> Status {
    if (!DeleteFileW(Widen(found).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return WinError("remove", found, GetLastError());
    }
    return Status::Ok();
  });
}

Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  const HANDLE h = CreateFileW(Widen(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError("lock", lock_path, GetLastError());
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return WinError("lock", lock_path, err);
  }
  // Held as a C runtime descriptor, as elsewhere; closing it releases the
  // lock.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR);
  if (fd < 0) {
    CloseHandle(h);
    return OsError("lock", lock_path, EMFILE);
  }
  return FileLock(fd);
}

}  // namespace fl::platform
