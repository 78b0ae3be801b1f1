/*
 * Turns a Summary into the four key-value lines the console prints: the received count, the
 * answered total with a per-band breakdown, the failed total with only the codes that occurred,
 * and the nearest-rank durations, or "-" when none finished.
 */
#include "session/summary_lines.h"

#include <fmt/format.h>

namespace fl::session {

std::vector<std::pair<std::string, std::string>> SummaryLines(const Summary& s) {
  std::string answered = fmt::format("{} (", s.AnsweredTotal());
  for (size_t i = 0; i < kStatusBands; ++i) {
    const auto band = static_cast<StatusBand>(i);
    // The kOther band is listed only when some status fell outside 200 to 599; the four numbered
    // bands always print, even at zero.
    if (band == StatusBand::kOther && s.answered[i] == 0) continue;
    // Index 0 is 2xx, which is never skipped, so every later band gets a separator before it.
    if (i > 0) answered += ", ";
    answered += fmt::format("{}: {}", BandName(band), s.answered[i]);
  }
  answered += ')';

  std::string failed = std::to_string(s.FailedTotal());
  std::string codes;
  for (size_t i = 0; i < kFailureCodes.size(); ++i) {
    if (s.failed[i] == 0) continue;
    if (!codes.empty()) codes += ", ";
    codes += fmt::format("{}: {}", forward::CodeName(kFailureCodes[i]), s.failed[i]);
  }
  // With no failures, codes stays empty and the line is the bare total, e.g. "0".
  if (!codes.empty()) failed += " (" + codes + ")";

  const std::string duration = s.durations
                                   ? fmt::format("p50 {}ms, p95 {}ms, max {}ms", s.durations->p50,
                                                 s.durations->p95, s.durations->max)
                                   : "-";
  return {{"Deliveries", std::to_string(s.received)},
          {"Answered", std::move(answered)},
          {"Failed", std::move(failed)},
          {"Duration", duration}};
}

}  // namespace fl::session
