#include "history/history.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace fl::history {

// The ring grows as records arrive: a process that relays nothing (most
// commands) neither builds nor touches a thousand empty records.
History::History(int capacity) : max_(std::max(capacity, 1)) {}

void History::Add(RequestRecord record) {
  std::unique_lock lock(mu_);
  if (static_cast<int>(items_.size()) < max_) {
    items_.push_back(std::move(record));
  } else {
    items_[static_cast<size_t>(head_)] = std::move(record);
  }
  head_ = (head_ + 1) % max_;
  if (count_ < max_) ++count_;
}

std::vector<RequestRecord> History::List(int n) const {
  std::shared_lock lock(mu_);
  if (n <= 0 || n > count_) n = count_;
  std::vector<RequestRecord> out;
  out.reserve(static_cast<size_t>(n));
  int i = (head_ - 1 + max_) % max_;
  for (int k = 0; k < n; ++k) {
    out.push_back(items_[static_cast<size_t>(i)]);
    i = (i - 1 + max_) % max_;
  }
  return out;
}

std::optional<RequestRecord> History::Get(std::string_view request_id) const {
  std::shared_lock lock(mu_);
  int i = (head_ - 1 + max_) % max_;
  for (int k = 0; k < count_; ++k) {
    if (items_[static_cast<size_t>(i)].request_id == request_id) {
      return items_[static_cast<size_t>(i)];
    }
    i = (i - 1 + max_) % max_;
  }
  return std::nullopt;
}

int History::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

std::shared_ptr<History> NewHistory(int capacity) {
  return std::make_shared<History>(capacity);
}

}  // namespace fl::history
