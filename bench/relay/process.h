// The benchmark's child processes (nginx, fernloop-cli, wrk, hyperfine) and
// what it reads about them from /proc.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// Prints the reason and ends the benchmark (its children are stopped by
// their owners' destructors or by the signal handler).
[[noreturn]] void Die(const std::string& why);

// Makes SIGINT, SIGTERM and SIGHUP stop every running child before the
// benchmark ends, so that no nginx or listen session stays behind.
void StopChildrenOnSignals();

// A running child process, interrupted and reaped when it goes out of scope.
class Child {
 public:
  Child() = default;
  // Runs `argv` with standard input from /dev/null and standard output and
  // error to the file `out_path`.
  Child(const std::vector<std::string>& argv, const std::string& out_path,
        const std::vector<std::string>& env);
  // Runs `argv` with standard output to the descriptor `stdout_fd` (a pipe)
  // and standard error to the file `err_path`.
  Child(const std::vector<std::string>& argv, int stdout_fd, const std::string& err_path,
        const std::vector<std::string>& env);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  // The process id; -1 once stopped.
  pid_t pid() const { return pid_; }
  // Whether the process has not ended yet.
  bool Running() const;
  // Waits for the process to end by itself; returns its wait status.
  int Wait();
  // Interrupts the child and waits for it; killed when it does not end
  // within five seconds. Returns its wait status.
  int Stop(int sig = SIGINT);

 private:
  void Spawn(const std::vector<std::string>& argv, int stdout_fd, const std::string& out_path,
             const std::string& err_path, const std::vector<std::string>& env);

  pid_t pid_ = -1;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs a command to completion; returns its standard output and error, kept
// in `out_path`.
std::string RunCapture(const std::vector<std::string>& argv, const std::string& out_path);

// A field of /proc/<pid>/status in kB (or a count), 0 when absent.
long ProcStatus(pid_t pid, const std::string& key);

// User plus system CPU time of a process.
std::chrono::microseconds CpuTime(pid_t pid);

}  // namespace bench
