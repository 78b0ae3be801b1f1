/*
 * Measures how a listen session behaves while its standard output pipe goes unread. It spawns the
 * CLI with its output on a PipeReader, forwarding to a SlowEndpoint with no delay, and waits for
 * the relay connection and the ready text. It then runs one second of paced deliveries, pauses the
 * reader for stall_seconds while deliveries continue, and resumes reading until every delivery has
 * a reply. The sample lambda reads RSS and thread counts from /proc, and the simulator supplies
 * the connection counts.
 */
#include "stalled_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "endpoints.h"
#include "pipe_reader.h"
#include "process.h"
#include "traffic.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

StallFigures StalledOutput(const std::string& cli, const std::string& dir, fl::sim::GatewaySim& sim,
                           int rate, int stall_seconds) {
  StallFigures f;
  f.ran = true;
  SlowEndpoint endpoint(0ms);
  PipeReader reader(dir + "/listen-stall.out");
  const std::string home = dir + "/listen-stall";
  fs::create_directories(home);
  // Taking the count before the spawn lets the wait below require one new relay connection, not an
  // older one.
  const int before = sim.RelayConnectionsAccepted();
  Child child(ListenArgv(cli, sim, endpoint.port()), reader.write_fd(), dir + "/listen-stall.err",
              ListenEnv(home));
  // Must come after the Child constructor: the child has to hold the writing end before it is
  // closed here.
  reader.Start();
  if (!sim.WaitForRelayConnection(before + 1, 10s) ||
      !reader.WaitFor("Waiting for requests", 10s)) {
    Die("fernloop-cli listen (output to a pipe) did not start:\n" +
        ReadFile(dir + "/listen-stall.out") + ReadFile(dir + "/listen-stall.err"));
  }
  const pid_t pid = child.pid();
  // Sampled with every delivery while not read, then during the catch-up.
  bool stalled = false;
  auto sample = [&] {
    const long rss = ProcStatus(pid, "VmRSS");
    if (stalled) f.stall_rss_kb = std::max(f.stall_rss_kb, rss);
    f.peak_threads = std::max(f.peak_threads, ProcStatus(pid, "Threads"));
  };

  // One second with the output read: the session runs normally.
  sim.Reset();
  InjectAtRate(sim, rate, rate);
  if (!WaitReplied(sim, static_cast<size_t>(rate), 30s)) Die("stall phase: warm-up unanswered");
  f.rss_before_kb = ProcStatus(pid, "VmRSS");
  f.connections_before = sim.RelayConnectionsAccepted();

  std::fprintf(stderr, "relay_bench: standard output not read for %d s\n", stall_seconds);
  reader.Pause();
  stalled = true;
  const size_t replied_at_pause = sim.RepliedCount();
  f.sent = rate * stall_seconds;
  InjectAtRate(sim, rate, f.sent, sample);
  f.answered = sim.RepliedCount() - replied_at_pause;
  stalled = false;

  const size_t bytes_at_resume = reader.Bytes();
  const auto resumed = Clock::now();
  reader.Resume();
  // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a change of sign of two small counts
  const size_t total = static_cast<size_t>(rate + f.sent);
  while (Clock::now() - resumed < 120s) {
    sample();
    if (!f.output_after_ms && reader.Bytes() > bytes_at_resume) {
      f.output_after_ms =
          std::chrono::duration<double, std::milli>(*reader.LastRead() - resumed).count();
    }
    if (sim.RepliedCount() >= total) {
      f.caught_up_s = std::chrono::duration<double>(Clock::now() - resumed).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The last answers' output is written just after their replies.
  std::this_thread::sleep_for(200ms);
  f.bytes_after = reader.Bytes() - bytes_at_resume;
  f.connections_after = sim.RelayConnectionsAccepted();
  f.open_after = sim.RelayConnectionsOpen();
  f.peak_rss_kb = ProcStatus(pid, "VmHWM");
  child.Stop();
  const std::string out = ReadFile(dir + "/listen-stall.out");
  // Either message in the copied output counts as a relay error shown by the program.
  f.error_shown = out.find("Connection error") != std::string::npos ||
                  out.find("Reconnected") != std::string::npos;
  return f;
}

}  // namespace bench
