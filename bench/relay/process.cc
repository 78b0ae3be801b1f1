/*
 * Starts and stops the benchmark's child processes with posix_spawnp and reads their memory and
 * CPU time from /proc. Each Child records its pid in a table of eight atomic slots shared with a
 * signal handler, which sends SIGTERM to each recorded pid and then re-raises the signal. Moves
 * hand over the pid and leave -1 behind. The destructor and move assignment stop whatever pid is
 * held.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX, for sigaction and kill
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

namespace bench {

using namespace std::chrono_literals;

namespace {

// Children that are running, so that an interrupted benchmark stops them.
// Written by the main thread, read by the signal handler.
std::atomic<pid_t> g_children[8];

// Takes the first slot that holds `replace` and swaps in `pid`: TrackChild(pid, 0) records a child
// in a free slot, and TrackChild(0, pid) frees its slot. With all eight slots taken, the pid is
// not recorded.
void TrackChild(pid_t pid, pid_t replace) {
  for (auto& slot : g_children) {
    pid_t expected = replace;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

extern "C" void StopChildrenAndExit(int sig) {
  for (auto& slot : g_children) {
    if (pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  // Restores the default action and raises the signal again, so the process ends with that
  // signal's usual outcome instead of returning into the interrupted code.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "relay_bench: " << why << "\n";
  std::exit(1);
}

void StopChildrenOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, StopChildrenAndExit);
}

Child::Child(const std::vector<std::string>& argv, const std::string& out_path,
             const std::vector<std::string>& env) {
  Spawn(argv, -1, out_path, {}, env);
}

Child::Child(const std::vector<std::string>& argv, int stdout_fd, const std::string& err_path,
             const std::vector<std::string>& env) {
  Spawn(argv, stdout_fd, {}, err_path, env);
}

void Child::Spawn(const std::vector<std::string>& argv, int stdout_fd, const std::string& out_path,
                  const std::string& err_path, const std::vector<std::string>& env) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order, so this dup2 comes after the open of descriptor 1; standard error
    // then shares the output file and its offset.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("cannot start " + argv[0] + ": " + std::strerror(rc));
  TrackChild(pid_, 0);
}

Child::Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  Stop();
  pid_ = std::exchange(o.pid_, -1);
  return *this;
}

Child::~Child() {
  Stop();
}

bool Child::Running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  TrackChild(0, pid_);
  pid_ = -1;
  return status;
}

int Child::Stop(int sig) {
  if (pid_ <= 0) return -1;
  // Frees the slot before the kill, so the handler cannot signal this pid once it has been reaped.
  TrackChild(0, pid_);
  kill(pid_, sig);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(25ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RunCapture(const std::vector<std::string>& argv, const std::string& out_path) {
  Child c(argv, out_path, {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")});
  c.Wait();
  return ReadFile(out_path);
}

long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For the line "VmRSS:   1234 kB" parsing starts after the colon; atol skips the spaces and
    // stops at " kB", giving 1234.
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

std::chrono::microseconds CpuTime(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses can itself hold spaces or parentheses, so the last ')' marks
  // its end. Fields then start two characters later, with field 3 first.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // utime and stime are fields 14 and 15, counted in clock ticks. At 100 ticks per second, 250
  // ticks become 2500000 microseconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const long tick = sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1000000LL / tick);
}

}  // namespace bench
