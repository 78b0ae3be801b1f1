/*
 * Tests SummaryTally and BandOf. The running nearest-rank percentiles are checked both against
 * fixed expectations and against a sort-based reference after every added forward. The received,
 * per-band and per-code counts are checked for a mixed stream of events. Events are built around
 * fresh Delivery and ForwardResult objects carrying just a duration, a status and an optional
 * failure code.
 */
#include "session/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "session/events.h"

namespace fl::session {
namespace {

using forward::FailureCode;

Event ReceivedEvent() {
  return Event{{}, DeliveryReceived{std::make_shared<Delivery>()}};
}

Event FinishedEvent(int64_t duration_ms, int64_t status,
                    std::optional<FailureCode> failure = std::nullopt) {
  auto r = std::make_shared<forward::ForwardResult>();
  r->duration_ms = duration_ms;
  r->status = status;
  // The message "x" is not counted; only the code picks the slot in the failed array.
  if (failure) r->failure = forward::Failure{*failure, "x"};
  return Event{{}, DeliveryFinished{std::make_shared<Delivery>(), r}};
}

// The tally after answered forwards of these durations.
Summary AfterDurations(const std::vector<int64_t>& durations) {
  SummaryTally tally;
  // Every forward answers 200, so the cases differ only in their durations.
  for (int64_t d : durations) tally.Add(FinishedEvent(d, 200));
  return tally.figures();
}

// The nearest rank, straight from its definition.
int64_t NearestRank(std::vector<int64_t> values, int percent) {
  std::sort(values.begin(), values.end());
  // Integer ceiling of percent*n/100. For n = 21 at 95: (1995 + 99) / 100 = 20, so the 20th
  // smallest value, index 19. Callers pass at least one value.
  const size_t position = (percent * values.size() + 99) / 100;
  return values[position - 1];
}

TEST(SummaryTest, PercentilesAreNearestRanks) {
  struct Case {
    std::vector<int64_t> durations;  // in the order the forwards finish
    std::optional<DurationFigures> want;
  };
  std::vector<int64_t> one_to_twenty, one_to_twenty_one, down_from_hundred;
  for (int64_t i = 1; i <= 20; ++i) one_to_twenty.push_back(i);
  one_to_twenty_one = one_to_twenty;
  one_to_twenty_one.push_back(21);
  for (int64_t i = 100; i >= 1; --i) down_from_hundred.push_back(i);
  // Each expected triple is p50, p95, max. For 1..20, p50 sits at position 10 and p95 at (1900 +
  // 99) / 100 = 19. For the twenty with one 60000, position 19 is still a 1, so only max shows the
  // slow one.
  const Case cases[] = {
      {{}, std::nullopt},                                 // no forward finished
      {{7}, DurationFigures{7, 7, 7}},                    // one
      {{9, 3}, DurationFigures{3, 9, 9}},                 // rank 1 and 2 of 2
      {{5, 1, 3}, DurationFigures{3, 5, 5}},              // odd count: the middle one
      {{4, 4, 4, 4}, DurationFigures{4, 4, 4}},           // all equal
      {{0, 0, 250, 0}, DurationFigures{0, 250, 250}},     // a slow one stands out at p95
      {one_to_twenty, DurationFigures{10, 19, 20}},       // 95% of 20 is exactly 19
      {one_to_twenty_one, DurationFigures{11, 20, 21}},   // ceil(19.95) is 20
      {down_from_hundred, DurationFigures{50, 95, 100}},  // arriving in falling order
      {{60000, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       DurationFigures{1, 1, 60000}},  // one in twenty is past p95
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.durations));
    EXPECT_EQ(AfterDurations(c.durations).durations, c.want);
  }
}

// The running ranks agree with the definition after every forward, however
// the durations come: ascending, descending, repeated, scattered.
TEST(SummaryTest, RunningPercentilesMatchTheDefinitionAtEveryStep) {
  // A fixed seed keeps the scattered sequence the same on every run, so a failure repeats.
  std::mt19937 rng(20261216);
  // Four sequences of 300: ascending, descending, cycling through 0..6, and pseudo-random below
  // 1000, which exercise the rank moving up, moving down and resting on repeated values.
  std::vector<std::vector<int64_t>> sequences(4);
  for (int64_t i = 0; i < 300; ++i) {
    sequences[0].push_back(i);
    sequences[1].push_back(300 - i);
    sequences[2].push_back(i % 7);
    sequences[3].push_back(static_cast<int64_t>(rng() % 1000));
  }
  for (const auto& sequence : sequences) {
    SummaryTally tally;
    std::vector<int64_t> so_far;
    for (int64_t d : sequence) {
      tally.Add(FinishedEvent(d, 204));
      so_far.push_back(d);
      const auto& got = tally.figures().durations;
      ASSERT_TRUE(got.has_value());
      // The whole triple is compared after each Add, so a rank that drifts even once fails at that
      // step, with the prefix length in the message.
      ASSERT_EQ(*got, (DurationFigures{NearestRank(so_far, 50), NearestRank(so_far, 95),
                                       *std::max_element(so_far.begin(), so_far.end())}))
          << "after " << so_far.size() << " of " << testing::PrintToString(sequence);
    }
  }
}

TEST(SummaryTest, CountsReceivedByBandAndByCode) {
  SummaryTally tally;
  EXPECT_EQ(tally.figures(), Summary{});
  // Two receipts, eight answered forwards, four failed ones and two events that the tally ignores.
  const Event events[] = {
      ReceivedEvent(),
      ReceivedEvent(),
      FinishedEvent(1, 200),
      FinishedEvent(1, 299),
      FinishedEvent(1, 304),
      FinishedEvent(1, 404),
      FinishedEvent(1, 499),
      FinishedEvent(1, 500),
      FinishedEvent(1, 101),
      FinishedEvent(1, 600),
      FinishedEvent(1, 0, FailureCode::kConnectionRefused),
      FinishedEvent(1, 0, FailureCode::kConnectionRefused),
      FinishedEvent(1, 0, FailureCode::kLocalTimeout),
      FinishedEvent(1, 0, FailureCode::kNetworkError),
      Event{{}, ParseFailed{"bad"}},
      Event{{}, SessionEnding{}},
  };
  for (const Event& e : events) tally.Add(e);
  const Summary& s = tally.figures();
  EXPECT_EQ(s.received, 2);
  // 200 and 299 are 2xx, 304 is 3xx, 404 and 499 are 4xx, 500 is 5xx, and 101 and 600 fall to
  // kOther: {2, 1, 2, 1, 2}.
  EXPECT_EQ(s.answered, (std::array<int64_t, kStatusBands>{2, 1, 2, 1, 2}));
  // Slots follow kFailureCodes: one timeout, two refused, one network error and no build error.
  EXPECT_EQ(s.failed, (std::array<int64_t, 4>{1, 2, 1, 0}));
  EXPECT_EQ(s.Failed(FailureCode::kConnectionRefused), 2);
  EXPECT_EQ(s.Answered(StatusBand::kOther), 2);
  // Failed forwards are not in AnsweredTotal: 8 answered plus 4 failed are the 12 finished events.
  EXPECT_EQ(s.AnsweredTotal(), 8);
  EXPECT_EQ(s.FailedTotal(), 4);
}

TEST(SummaryTest, BandsOfStatuses) {
  // Edges on both sides of each band, plus zero and a negative status, which the range check sends
  // to kOther instead of computing a band index from them.
  const std::pair<int64_t, StatusBand> cases[] = {
      {200, StatusBand::k2xx}, {299, StatusBand::k2xx},    {300, StatusBand::k3xx},
      {399, StatusBand::k3xx}, {400, StatusBand::k4xx},    {500, StatusBand::k5xx},
      {599, StatusBand::k5xx}, {199, StatusBand::kOther},  {600, StatusBand::kOther},
      {0, StatusBand::kOther}, {-200, StatusBand::kOther},
  };
  for (const auto& [status, band] : cases) EXPECT_EQ(BandOf(status), band) << status;
}

}  // namespace
}  // namespace fl::session
