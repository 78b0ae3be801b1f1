// Runs a program the way a user does: its own environment, standard input,
// and captured standard output and error, optionally on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fl::test {

struct ProcessOptions {
  std::vector<std::string> argv;                          // argv[0] is the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  bool clear_env = false;                                 // start from an empty environment
  std::string stdin_data;                                 // written, then stdin is closed
  bool stdin_devnull = false;                             // stdin from /dev/null instead
  bool pty = false;                  // stdin and stdout on a pseudo-terminal (stderr stays a pipe)
  bool stderr_on_pty = false;        // with pty: stderr on the terminal too, read with stdout
  std::vector<int> ignored_signals;  // ignored from the start, as nohup does with SIGHUP
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs to completion (killed after `timeout`).
ProcessResult RunProcess(const ProcessOptions& options,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A running child whose output can be watched while it runs.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output contains `text`; false on timeout or exit.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Output();
  std::string ErrorOutput();
  // Writes to the child's stdin (or the terminal when pty).
  void Write(const std::string& data);
  void CloseStdin();
  void Signal(int sig);
  // Closes the terminal (pty only), as a terminal window or an SSH
  // connection that goes away does: the kernel hangs up the child's
  // terminal. Output is no longer read.
  void HangUp();
  // Waits for exit; kills it after `timeout`.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void Pump();
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  bool pty_ = false;
  std::mutex mu_;
  std::string out_, err_;
  bool eof_ = false;
  bool hang_up_ = false;  // the pump is to close the terminal
  std::condition_variable hung_up_;
  std::thread pump_;
  std::optional<ProcessResult> result_;
};

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Read(const std::string& rel) const;
  void Write(const std::string& rel, const std::string& content) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
};

// Path of a built executable in the build tree (FL_BINARY_DIR).
std::string BinaryPath(const std::string& name);

}  // namespace fl::test
