// The stalled-output phase: a listen session whose standard output is a
// pipe that stops being read for a while (a paused terminal, a pager left
// open) while deliveries go on. The relay must stay connected and the
// program's memory must stay within its output bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "sim.h"

namespace bench {

struct StallFigures {
  bool ran = false;
  int sent = 0;                // deliveries sent while output was not read
  size_t answered = 0;         // replies received while output was not read
  int connections_before = 0;  // relay connections accepted by the simulator
  int connections_after = 0;
  int open_after = 0;                     // relay connections open at the end
  bool error_shown = false;               // the program reported a relay error
  long rss_before_kb = 0;                 // just before reading stopped
  long stall_rss_kb = 0;                  // highest RSS sampled while not read
  long peak_rss_kb = 0;                   // the program's peak, stall and catch-up included
  long peak_threads = 0;                  // sampled during the stall and the catch-up
  std::optional<double> output_after_ms;  // first bytes read after reading resumed
  std::optional<double> caught_up_s;      // every delivery answered, from the resume
  size_t bytes_after = 0;                 // output read after the resume
};

// Runs `cli` listen against `sim` with its output to a pipe; reads the pipe
// during one second of deliveries at `rate`, stops reading for
// `stall_seconds` while deliveries go on at the same rate, then reads again
// until every delivery has been answered (two minutes at most). Work files
// go under `dir`.
StallFigures StalledOutput(const std::string& cli, const std::string& dir, fl::sim::GatewaySim& sim,
                           int rate, int stall_seconds);

}  // namespace bench
