/*
 * Checks SummaryLines against four hand-built figures: an empty session, one answered forward, a
 * mix of bands and failure codes, and statuses outside 200 to 599 together with a local timeout.
 */
#include "session/summary_lines.h"

#include <gtest/gtest.h>

namespace fl::session {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST(SummaryLinesTest, LinesOfFigures) {
  // All zero and no durations: the four bands still print, Failed has no parenthesis and Duration
  // is "-".
  Summary empty;

  Summary one;
  one.received = 1;
  one.answered = {1, 0, 0, 0, 0};
  one.durations = DurationFigures{12, 12, 12};

  Summary mixed;
  mixed.received = 5;
  mixed.answered = {1, 0, 1, 1, 0};
  // Slots follow kFailureCodes, so these are CONNECTION_REFUSED and NETWORK_ERROR, listed in that
  // order.
  mixed.failed = {0, 1, 1, 0};
  mixed.durations = DurationFigures{3, 40, 40};

  Summary odd;
  odd.received = 3;
  // The last slot is kOther, so "other: 1" follows 5xx here.
  odd.answered = {0, 2, 0, 0, 1};
  odd.failed = {1, 0, 0, 0};
  odd.durations = DurationFigures{0, 15000, 15000};

  const std::pair<Summary, Lines> cases[] = {
      {empty,
       {{"Deliveries", "0"},
        {"Answered", "0 (2xx: 0, 3xx: 0, 4xx: 0, 5xx: 0)"},
        {"Failed", "0"},
        {"Duration", "-"}}},
      {one,
       {{"Deliveries", "1"},
        {"Answered", "1 (2xx: 1, 3xx: 0, 4xx: 0, 5xx: 0)"},
        {"Failed", "0"},
        {"Duration", "p50 12ms, p95 12ms, max 12ms"}}},
      {mixed,
       {{"Deliveries", "5"},
        {"Answered", "3 (2xx: 1, 3xx: 0, 4xx: 1, 5xx: 1)"},
        {"Failed", "2 (CONNECTION_REFUSED: 1, NETWORK_ERROR: 1)"},
        {"Duration", "p50 3ms, p95 40ms, max 40ms"}}},
      {odd,
       {{"Deliveries", "3"},
        {"Answered", "3 (2xx: 0, 3xx: 2, 4xx: 0, 5xx: 0, other: 1)"},
        {"Failed", "1 (LOCAL_TIMEOUT: 1)"},
        {"Duration", "p50 0ms, p95 15000ms, max 15000ms"}}},
  };
  for (const auto& [summary, want] : cases) EXPECT_EQ(SummaryLines(summary), want);
}

}  // namespace
}  // namespace fl::session
