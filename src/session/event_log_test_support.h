// An output for the session's tests that keeps every event it is given, in
// order, for a test thread to read while the session runs.
#pragma once

#include <mutex>
#include <vector>

#include "session/events.h"

namespace fl::session::testing_support {

class EventLog : public Output {
 public:
  void OnEvent(const Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  // The events so far.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace fl::session::testing_support
