/*
 * Tests Backoff's doubling, capping and reset, the range and spread of its jitter, its behaviour
 * at one-nanosecond delays, and the FormatDuration text used in reconnect error messages.
 */
#include "relay/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"

namespace fl::relay {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(BackoffTest, NextDoublesUpToTheMaximumAndResetStartsOver) {
  Backoff b(1s, 30s);
  std::vector<nanoseconds> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.Next());
  // Doubling 16s would give 32s, so the sixth delay is clamped to the 30s cap and stays there.
  const std::vector<nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(got, want);
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
  // After Reset the first Next returns the initial 1s and has already doubled the stored delay to
  // 2s.
  EXPECT_EQ(b.Current(), 2s);
}

TEST(BackoffTest, NextWithJitterStaysWithinThreeQuartersAndFiveQuartersOfTheBase) {
  // The bases a fresh Backoff(1s, 30s) yields in order; 300 rounds give the random draw many
  // chances to leave [0.75 base, 1.25 base).
  const std::vector<nanoseconds> bases = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (int round = 0; round < 300; ++round) {
    Backoff b(1s, 30s);
    for (nanoseconds base : bases) {
      const nanoseconds wait = b.NextWithJitter();
      EXPECT_GE(wait, base - base / 4) << "base " << FormatDuration(base);
      EXPECT_LT(wait, base + base / 4) << "base " << FormatDuration(base);
    }
  }
}

TEST(BackoffTest, JitterIsSpreadOverTheWholeRange) {
  // With 2000 draws over [750ms, 1250ms) both outer fifths must be hit.
  bool low = false;
  bool high = false;
  for (int i = 0; i < 2000; ++i) {
    // A fresh Backoff each time keeps every draw on the 1s base instead of doubling.
    Backoff b(1s, 30s);
    const nanoseconds w = b.NextWithJitter();
    low = low || w < 850ms;
    high = high || w >= 1150ms;
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(high);
}

TEST(BackoffTest, TinyDelaysDoNotDivideByZero) {
  Backoff b(nanoseconds(1), nanoseconds(1));
  // For d = 1ns, half is 0 so no draw is made, and the wait is 1 - 1/4 + 0 = 1ns in integer
  // arithmetic.
  EXPECT_EQ(b.NextWithJitter(), nanoseconds(1));
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
}

TEST(FormatDurationTest, MatchesTheShortTextForm) {
  // E.g. 3723500ms is 3600s + 120s + 3.5s, hence "1h2m3.5s".
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {0ns, "0s"},      {1s, "1s"},       {2s, "2s"},        {30s, "30s"},
      {200ms, "200ms"}, {1600ms, "1.6s"}, {1500us, "1.5ms"}, {1us, "1\u00b5s"},
      {999ns, "999ns"}, {90s, "1m30s"},   {3600s, "1h0m0s"}, {3723500ms, "1h2m3.5s"},
      {-2s, "-2s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace fl::relay
