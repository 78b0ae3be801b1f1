#include "session/summary.h"

#include <algorithm>
#include <numeric>
#include <variant>

#include "session/events.h"

namespace fl::session {

namespace {

// The place of `code` in kFailureCodes; kFailureCodes.size() if it has none.
size_t PlaceOf(forward::FailureCode code) {
  return static_cast<size_t>(std::find(kFailureCodes.begin(), kFailureCodes.end(), code) -
                             kFailureCodes.begin());
}

}  // namespace

StatusBand BandOf(int64_t status) {
  if (status >= 200 && status < 600) return static_cast<StatusBand>(status / 100 - 2);
  return StatusBand::kOther;
}

const char* BandName(StatusBand band) {
  switch (band) {
    case StatusBand::k2xx:
      return "2xx";
    case StatusBand::k3xx:
      return "3xx";
    case StatusBand::k4xx:
      return "4xx";
    case StatusBand::k5xx:
      return "5xx";
    case StatusBand::kOther:
      break;
  }
  return "other";
}

int64_t Summary::Failed(forward::FailureCode code) const {
  const size_t at = PlaceOf(code);
  return at < failed.size() ? failed[at] : 0;
}

int64_t Summary::AnsweredTotal() const {
  return std::accumulate(answered.begin(), answered.end(), int64_t{0});
}

int64_t Summary::FailedTotal() const {
  return std::accumulate(failed.begin(), failed.end(), int64_t{0});
}

SummaryTally::SummaryTally() {
  p50_.percent = 50;
  p95_.percent = 95;
}

void SummaryTally::Add(const Event& e) {
  if (std::holds_alternative<DeliveryReceived>(e.body)) {
    ++figures_.received;
  } else if (const auto* f = std::get_if<DeliveryFinished>(&e.body)) {
    Finished(*f->result);
  }
}

void SummaryTally::Finished(const forward::ForwardResult& result) {
  if (result.failure) {
    const size_t at = PlaceOf(result.failure->code);
    if (at < figures_.failed.size()) ++figures_.failed[at];
  } else {
    ++figures_.answered[static_cast<size_t>(BandOf(result.status))];
  }

  ++counts_[result.duration_ms];
  ++finished_;
  Follow(p50_, result.duration_ms);
  Follow(p95_, result.duration_ms);
  figures_.durations = DurationFigures{p50_.at->first, p95_.at->first, counts_.rbegin()->first};
}

// Keeps `rank` on the value at position ceil(percent * n / 100) of the n
// durations in order, once `added` has joined them: the value it stood on
// moves up by one place when `added` is smaller, and the position moves by
// at most one, so the rank steps over few distinct values.
void SummaryTally::Follow(Rank& rank, int64_t added) {
  if (finished_ == 1) {
    rank.at = counts_.begin();
    rank.below = 0;
    return;
  }
  if (added < rank.at->first) ++rank.below;
  const int64_t position = (rank.percent * finished_ + 99) / 100;
  while (position <= rank.below) {
    --rank.at;
    rank.below -= rank.at->second;
  }
  while (position > rank.below + rank.at->second) {
    rank.below += rank.at->second;
    ++rank.at;
  }
}

}  // namespace fl::session
