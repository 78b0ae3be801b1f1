// Where the simulator reports what it does, one line per event.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace fl::sim {

class SimLog {
 public:
  // `sink` receives each line (secrets already masked); empty: silent.
  explicit SimLog(std::function<void(std::string_view)> sink = {}) : sink_(std::move(sink)) {}

  // Reports one line.
  void operator()(const std::string& line) const {
    if (sink_) sink_(line);
  }

  // Completion handler for a spawned coroutine: a library exception ends only
  // that coroutine, and is reported. The log must outlive the coroutine.
  auto Reporter() const {
    return [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        (*this)(std::string("internal error: ") + ex.what());
      }
    };
  }

 private:
  std::function<void(std::string_view)> sink_;
};

}  // namespace fl::sim
