/*
 * Runs a child by fork and execve. Its stdin and stdout go to pipes or a pseudo-terminal, its
 * stderr to a pipe, and its environment is merged from the parent's and the options. A pump thread
 * reads stdout and stderr into buffers under mu_ until both end, and WaitForOutput polls those
 * buffers. Wait reaps the child, killing it on timeout, then joins the pump and caches the result.
 * The destructor therefore kills and reaps only when Wait never ran. TempDir and BinaryPath are
 * file helpers for tests.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX, for sigaction and kill
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/std_descriptors.h"

extern char** environ;

namespace fl::test {
namespace {

// Entries of the parent come first unless clear_env is set. Overrides follow, and a nullopt
// override removes the name. Parent entries without '=' are dropped, and the result is sorted by
// name through the map.
std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : o.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// The pointer arrays are built before fork, so the child only needs dup2 and execve. They point
// into o.argv and envs, which both outlive execve.
Process::Process(const ProcessOptions& o) : pty_(o.pty) {
  std::vector<std::string> envs = BuildEnv(o);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in_p[2], out_p[2], err_p[2];
  // Close-on-exec is set on every pipe end, so at execve the child keeps only what dup2 placed on
  // 0–2, because dup2 clears the flag on its target.
  if (::pipe2(err_p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int master = -1, slave = -1;
  if (pty_) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
  } else {
    if (::pipe2(in_p, O_CLOEXEC) != 0 || ::pipe2(out_p, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (pty_) {
      // A session of its own makes the terminal its controlling terminal,
      // so typed Ctrl+C raises SIGINT as for a user.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(o.stderr_on_pty ? slave : err_p[1], 2);
      if (slave > 2) ::close(slave);
    } else {
      ::setpgid(0, 0);
      if (o.stdin_devnull) {
        int nul = ::open("/dev/null", O_RDONLY);
        ::dup2(nul, 0);
      } else {
        ::dup2(in_p[0], 0);
      }
      ::dup2(out_p[1], 1);
      ::dup2(err_p[1], 2);
    }
    // SIG_IGN is kept across execve, unlike an installed handler, so the program starts with these
    // signals ignored.
    for (int sig : o.ignored_signals) ::signal(sig, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _Exit skips atexit handlers and stdio flushes of the state
    // copied from the parent.
    std::_Exit(127);
  }
  ::close(err_p[1]);
  // The parent closes the child's ends so that the pump's reads reach end of stream once the
  // child's side closes.
  err_fd_ = err_p[0];
  if (pty_) {
    ::close(slave);
    in_fd_ = master;
    out_fd_ = master;
  } else {
    ::close(in_p[0]);
    ::close(out_p[1]);
    in_fd_ = in_p[1];
    out_fd_ = out_p[0];
  }
  // On a terminal the data is typed and stdin stays open. On pipes stdin is closed after writing,
  // so the child reads end of stream.
  if (!o.stdin_data.empty()) Write(o.stdin_data);
  if (!pty_ && !o.stdin_data.empty()) CloseStdin();
  if (!pty_ && o.stdin_devnull) CloseStdin();
  pump_ = std::thread([this] { Pump(); });
}

Process::~Process() {
  // Only Wait sets result_, so this branch runs when the child was never waited for.
  if (!result_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (pump_.joinable()) pump_.join();
  // On a pty, in_fd_ and out_fd_ are one descriptor, so it is closed once, through out_fd_.
  if (!pty_ && in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::Pump() {
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    {
      // Closed here, where it is polled, so no poll sees a reused number.
      std::lock_guard lock(mu_);
      // HangUp sets hang_up_ and waits on hung_up_. The pump closes the master between polls and
      // clears in_fd_ too, because it is the same descriptor.
      if (hang_up_ && out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = in_fd_ = -1;
        out_open = false;
        hung_up_.notify_all();
      }
    }
    // poll ignores entries with fd -1, so an ended stream is skipped. The 200 ms timeout makes the
    // loop recheck hang_up_ at least that often.
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // POLLHUP and POLLERR are read as well. The read then returns 0 or an error, such as EIO
      // from a pty master, and that stream is marked ended.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }
  std::lock_guard lock(mu_);
  // Set only once both streams have ended. It tells WaitForOutput that no more output will come.
  eof_ = true;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mu_);
      // The text is checked before eof_, so output that arrived just before the end still counts.
      if (out_.find(text) != std::string::npos) return true;
      if (eof_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Process::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::ErrorOutput() {
  std::lock_guard lock(mu_);
  return err_;
}

void Process::Write(const std::string& data) {
  (void)platform::WriteBytes(in_fd_, data);
}

void Process::CloseStdin() {
  if (pty_) {
    Write(std::string(1, '\x04'));  // end of input on a terminal
    return;
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void Process::Signal(int sig) {
  ::kill(pid_, sig);
}

void Process::HangUp() {
  if (!pty_) return;
  std::unique_lock lock(mu_);
  hang_up_ = true;
  // Returns once the pump has closed the master. It also returns when the pump has already
  // finished, since then nothing would close it.
  hung_up_.wait(lock, [this] { return out_fd_ < 0 || eof_; });
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  // The cached result is returned again on later calls, including the destructor's.
  if (result_) return *result_;
  ProcessResult r;
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // Polls every 5 ms with WNOHANG. On timeout it sends SIGKILL and waits blocking, so the result
    // reports signal 9 and exit_code stays -1.
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      r.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // A pty master reports EIO once the child is gone; pipes report EOF.
  if (pump_.joinable()) pump_.join();
  // The pump has been joined, so out_ and err_ now hold all output.
  r.out = Output();
  r.err = ErrorOutput();
  result_ = r;
  return r;
}

ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  return p.Wait(timeout);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fltest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // This overload reports failure through ec instead of throwing from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Read(const std::string& rel) const {
  // A missing file reads as an empty string.
  std::ifstream f(path_ + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempDir::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  // Missing parent directories are created first, and trunc overwrites an existing file.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

bool TempDir::Exists(const std::string& rel) const {
  return std::filesystem::exists(std::filesystem::path(path_) / rel);
}

std::string BinaryPath(const std::string& name) {
  // The environment variable takes precedence over the compile-time FL_BINARY_DIR. With neither
  // set, BinaryPath("x") is "./bin/x".
  const char* dir = std::getenv("FL_BINARY_DIR");
#ifdef FL_BINARY_DIR
  if (!dir) dir = FL_BINARY_DIR;
#endif
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

}  // namespace fl::test
