// What a session's deliveries came to: how many arrived, how the endpoints
// answered (by status band), which forwards failed (by code) and how long
// forwards took. The tally is fed the session's events in order, the same
// events its outputs get, and gives its figures at any moment.
//
// Durations are those of every finished forward, answered or failed, in
// whole milliseconds. A percentile is the nearest rank: of n durations in
// ascending order, the p-th percentile is the one at position ceil(p*n/100),
// counting from 1; with no finished forward there is none.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "forward/failure.h"
#include "forward/result.h"

namespace fl::session {

struct Event;

// The status bands of answered forwards, in the order they are shown.
enum class StatusBand { k2xx, k3xx, k4xx, k5xx, kOther };
inline constexpr size_t kStatusBands = 5;
// Every failure code, in the order they are shown.
inline constexpr std::array<forward::FailureCode, 4> kFailureCodes = {
    forward::FailureCode::kLocalTimeout, forward::FailureCode::kConnectionRefused,
    forward::FailureCode::kNetworkError, forward::FailureCode::kBuildRequestError};

// The band of a status: 200 to 299 is 2xx, and so on to 5xx; anything
// outside 200 to 599 is kOther.
StatusBand BandOf(int64_t status);
// "2xx", "3xx", "4xx", "5xx" or "other".
const char* BandName(StatusBand band);

// Forward durations at their nearest ranks, in milliseconds.
struct DurationFigures {
  int64_t p50 = 0;
  int64_t p95 = 0;
  int64_t max = 0;
  friend bool operator==(const DurationFigures&, const DurationFigures&) = default;
};

// The figures of a session so far.
struct Summary {
  int64_t received = 0;                                // deliveries shown as received
  std::array<int64_t, kStatusBands> answered{};        // by StatusBand
  std::array<int64_t, kFailureCodes.size()> failed{};  // by position in kFailureCodes
  std::optional<DurationFigures> durations;            // none until a forward has finished

  int64_t Answered(StatusBand band) const { return answered[static_cast<size_t>(band)]; }
  int64_t Failed(forward::FailureCode code) const;
  int64_t AnsweredTotal() const;
  int64_t FailedTotal() const;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// Keeps the figures as deliveries arrive and finish; each step costs the
// logarithm of the number of distinct durations, so a long session stays
// cheap to sum up after every delivery.
class SummaryTally {
 public:
  SummaryTally();
  SummaryTally(const SummaryTally&) = delete;
  SummaryTally& operator=(const SummaryTally&) = delete;

  // Counts a delivery that was received or finished; other events change
  // nothing.
  void Add(const Event& e);
  // The figures so far.
  const Summary& figures() const { return figures_; }

 private:
  using Counts = std::map<int64_t, int64_t>;  // duration -> how many
  // The value at the nearest rank of one percentile, followed as values come.
  struct Rank {
    int percent = 0;
    Counts::const_iterator at;
    int64_t below = 0;  // durations less than at->first
  };
  void Finished(const forward::ForwardResult& result);
  void Follow(Rank& rank, int64_t added);

  Summary figures_;
  Counts counts_;
  int64_t finished_ = 0;
  Rank p50_;
  Rank p95_;
};

}  // namespace fl::session
